/*
 * Tests how a running capture source reacts to device and session changes. A default-input change
 * stops capture and restarts it on the new device. A restart that fails leaves the source stopped
 * and sends "mic_restart_failed". A change that arrives during a restart is dropped, unless that
 * restart fails. Disconnections and runtime errors are reported on the main queue, and notices
 * from other sessions are ignored. RestartHold makes the timing repeatable: it blocks the restart
 * inside its stop and counts the monitor's reports, so a second change can be made to land while a
 * restart is under way.
 */
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "MicrophoneFixture.h"

namespace mic_test {
namespace {

// The source's own events, without the main-queue notices whose arrival interleaves with them.
std::vector<std::string> withoutMainNotices(const std::vector<std::string>& all) {
    std::vector<std::string> out;
    // Connection notices are matched by prefix because each one ends with the device's identifier.
    for (const auto& m : all)
        if (m != "Started microphone capture" && m != "Stopped microphone capture" &&
            m.rfind("Connected capture device ", 0) != 0)
            out.push_back(m);
    return out;
}

// Holds a restart inside its stop, while the monitor still listens, and counts the monitor's reports (once
// one returns, its main-queue decision is queued). Gives everything back when it goes.
class RestartHold {
public:
    // Wraps the monitor's existing callback. The replacement forwards first and counts afterwards,
    // so a count of 2 means the second report has already returned.
    explicit RestartHold(MicrophoneAudioCapture& src)
        : monitor_(src.inputMonitor()), forward_(monitor_.onConfigurationChanged()) {
        monitor_.setOnConfigurationChanged([forward = forward_, reports = reports_] {
            forward();
            reports->add(1);
        });
        // The sink blocks whichever thread sends "Stopping microphone capture" until release; once
        // released, the shared future returns at once for any later stop.
        hold_ = src.eventStream().sink([released = released_](const NuvraAudioEvent& e) {
            if (e.message == "Stopping microphone capture") released.wait();
        });
    }
    // Releasing comes first so that a stop still blocked in the sink can finish. Then the sink is
    // cancelled and the original callback is put back.
    ~RestartHold() {
        release();
        hold_.cancel();
        monitor_.setOnConfigurationChanged(forward_);
    }
    // The second change has been decided on: with a restart under way, dropped.
    bool secondChangeDecided() {
        // Draining the main queue after the second report makes sure the decision that report
        // queued there has run.
        if (!reports_->waitUntil([](const auto& r) { return r.size() >= 2; })) return false;
        drainMain();
        return true;
    }
    void release() {
        // std::exchange makes release callable more than once: set_value on a promise that is
        // already satisfied would throw, and both the tests and the destructor call it.
        if (!std::exchange(released_flag_, true)) release_.set_value();
    }

private:
    CoreAudioInputMonitor& monitor_;
    const std::function<void()> forward_;
    std::shared_ptr<Recorder<int>> reports_ = std::make_shared<Recorder<int>>();
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool released_flag_ = false;
    Cancellable hold_;
};

TEST_F(MicrophoneTest, ADefaultInputChangeRestartsCaptureOnTheNewDevice) {
    auto& src = make();
    src.startCapturing();
    machine->connect(mic("mic-b", "Mic B"));
    machine->setDefaultInput("mic-b");
    // The change message is the last event of the restart and arrives on the main queue, so after
    // waiting for it the queue is drained to collect the other main-queue notices.
    ASSERT_TRUE(waitForEvent("Input device changed from Mic A to Mic B"));
    drainMain();

    std::vector<std::string> expected = startEvents("mic-a");
    expected.push_back("Stopping microphone capture");
    for (const auto& e : startEvents("mic-b")) expected.push_back(e);
    expected.push_back("Input device changed from Mic A to Mic B");
    // The expected order is: the start on mic-a, one stop, the full start on mic-b, then the
    // report of the change.
    EXPECT_EQ(withoutMainNotices(messages()), expected);
    EXPECT_EQ(count("Stopped microphone capture"), 1u);
    EXPECT_EQ(count("Started microphone capture"), 2u);
    EXPECT_EQ(count("Connected capture device mic-b"), 1u);
    // Each change report arrives on the main queue at info level.
    for (const auto& e : events.values())
        if (e.message.rfind("Input device changed", 0) == 0) {
            EXPECT_EQ(e.thread, DispatchQueue::main().label());
            EXPECT_EQ(e.level, NuvraAudioEventLevel::info);
        }

    EXPECT_TRUE(src.isRunning());
    // After the switch, samples from mic-a reach no session and samples from mic-b reach one.
    EXPECT_EQ(push("mic-a", ramp(512)), 0u);
    EXPECT_EQ(push("mic-b", ramp(512)), 1u);
    EXPECT_TRUE(waitForBlocks(1));
    // The restart leaves exactly one listener, not the old one plus a new one.
    EXPECT_EQ(machine->listenerCount(hal::kSystemObject, hal::selector::defaultInputDevice), 1u);
}

// The user's stop is held after it has begun while the session still runs. The change arrives in
// that window and a restart is decided, but once the stop completes the restart finds capture
// stopped and reports failure.
TEST_F(MicrophoneTest, AStopBetweenTheRestartDecisionAndTheRestartLeavesTheMicrophoneStopped) {
    auto& src = make();
    src.startCapturing();
    machine->connect(mic("mic-b", "Mic B"));
    drainMain();
    // Hold the owner's stop inside its critical section, while the session still runs.
    auto entered = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // call_once blocks only the first stop, so any later stop passes through the sink.
    auto hold = src.eventStream().sink([entered, gate, once = std::make_shared<std::once_flag>()](
                                           const NuvraAudioEvent& e) {
        if (e.message != "Stopping microphone capture") return;
        std::call_once(*once, [&] {
            entered->set_value();
            gate.wait();
        });
    });
    // The stop runs on another thread because it blocks inside the sink until the gate opens.
    auto stopped = std::async(std::launch::async, [&] { src.stopCapturing(); });
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    machine->setDefaultInput("mic-b");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!src.isRestarting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const bool decided = src.isRestarting();
    release.set_value();
    stopped.get();
    // The assertion comes after the release and get, so a failure cannot leave the async stop
    // blocked on the gate while its future waits in its destructor.
    ASSERT_TRUE(decided);

    ASSERT_TRUE(waitForEvent("mic_restart_failed"));
    drainMain();
    EXPECT_FALSE(src.isRunning());
    EXPECT_FALSE(src.isRestarting());
    // Only the original start ran, and no change was reported.
    EXPECT_EQ(count("Starting microphone capture"), 1u);
    EXPECT_EQ(count("Input device changed from Mic A to Mic B"), 0u);
}

TEST_F(MicrophoneTest, AFailedRestartSendsItsStartEventsThenMicRestartFailedAndStaysStopped) {
    auto& src = make();
    src.startCapturing();
    machine->connect(mic("mic-b", "Mic B"));
    // The fault hits the restart's device input, after the first three of its start events.
    machine->failNext(sim::Fault::makeDeviceInput);
    machine->setDefaultInput("mic-b");
    ASSERT_TRUE(waitForEvent("mic_restart_failed"));
    drainMain();

    std::vector<std::string> expected = startEvents("mic-a");
    expected.push_back("Stopping microphone capture");
    const auto restart = startEvents("mic-b");
    expected.insert(expected.end(), restart.begin(), restart.begin() + 3);
    expected.push_back("mic_restart_failed");
    EXPECT_EQ(withoutMainNotices(messages()), expected);
    const auto last = events.values().back();
    // "mic_restart_failed" is sent at info level with no key.
    EXPECT_EQ(last.level, NuvraAudioEventLevel::info);
    EXPECT_EQ(last.key, std::nullopt);

    EXPECT_FALSE(src.isRunning());
    // The failed restart leaves the device unlocked, no listener registered and no session taking
    // samples.
    EXPECT_FALSE(machine->isLockedForConfiguration("mic-b"));
    EXPECT_EQ(machine->listenerCount(hal::kSystemObject, hal::selector::defaultInputDevice), 0u);
    EXPECT_EQ(push("mic-b", ramp(512)), 0u);
}

TEST_F(MicrophoneTest, ASecondChangeArrivingDuringARestartIsDropped) {
    auto& src = make();
    src.startCapturing();
    machine->connect(mic("mic-b", "Mic B"));
    machine->connect(mic("mic-c", "Mic C"));
    RestartHold hold(src);

    machine->setDefaultInput("mic-b");
    // The first restart is now blocked inside its stop.
    ASSERT_TRUE(waitForEvent("Stopping microphone capture"));
    machine->setDefaultInput("mic-c");
    // The second change has been decided while the restart is still under way.
    ASSERT_TRUE(hold.secondChangeDecided());
    hold.release();

    // The report names the monitor's devices as they stand after the second change, from B to C.
    ASSERT_TRUE(waitForEvent("Input device changed from Mic B to Mic C"));
    drainMain();
    EXPECT_TRUE(src.isRunning());
    // A second restart would already be waiting for its turn when the first ended, ahead of this stop.
    src.stopCapturing();
    // The stops are the restart's and this one; the starts are the original and the single
    // restart.
    EXPECT_EQ(count("Stopping microphone capture"), 2u);
    EXPECT_EQ(count("Starting microphone capture"), 2u);
}

// A restart that fails (the server still away) while the next change arrives (the server back) must not
// lose that change: it was the microphone's only way back.
TEST_F(MicrophoneTest, AChangeDroppedDuringARestartThatFailedStartsTheMicrophoneAgain) {
    auto& src = make();
    src.startCapturing();
    machine->connect(mic("mic-b", "Mic B"));
    RestartHold hold(src);

    machine->setDefaultInput("mic-b");
    ASSERT_TRUE(waitForEvent("Stopping microphone capture"));
    // The fault applies to the held restart, so the start on mic-b fails after the stop is
    // released.
    machine->failNext(sim::Fault::makeDeviceInput);
    machine->setDefaultInput("mic-a");
    ASSERT_TRUE(hold.secondChangeDecided());
    hold.release();

    ASSERT_TRUE(waitForEvent("mic_restart_failed"));
    // The change to mic-a, dropped while that restart ran, is acted on after it fails.
    ASSERT_TRUE(waitForEvent("Input device changed from Mic B to Mic A"));
    drainMain();
    EXPECT_TRUE(src.isRunning());
    // Capture came back on mic-a, and its samples reach the running session.
    EXPECT_EQ(push("mic-a", ramp(512)), 1u);
    EXPECT_TRUE(waitForBlocks(1));
}

TEST_F(MicrophoneTest, ADefaultInputChangeWhileStoppedDoesNothing) {
    auto& src = make();
    src.startCapturing();
    src.stopCapturing();
    // Stopping removes the listener, so a later change has nothing to restart.
    EXPECT_EQ(machine->listenerCount(hal::kSystemObject, hal::selector::defaultInputDevice), 0u);
    machine->connect(mic("mic-b", "Mic B"));
    machine->setDefaultInput("mic-b");
    drainMain();
    EXPECT_FALSE(src.isRunning());
    EXPECT_EQ(count("Starting microphone capture"), 1u);
}

TEST_F(MicrophoneTest, UnpluggingAnotherDeviceIsReportedWithoutAWarning) {
    auto& src = make();
    src.startCapturing();
    machine->connect(sim::SimDevice{"cam-1", "Camera", {}, {}, true, true});
    machine->disconnect("cam-1");
    ASSERT_TRUE(waitForEvent("Disconnected capture device with ID cam-1"));
    drainMain();
    const auto all = events.values();
    // The connection notice for the camera comes directly before its disconnection notice.
    EXPECT_EQ(all[all.size() - 2].message, "Connected capture device cam-1");
    EXPECT_EQ(all.back().level, NuvraAudioEventLevel::info);
    EXPECT_EQ(all.back().thread, DispatchQueue::main().label());
    // The camera was not the device in use, so no event is a warning.
    for (const auto& e : all) EXPECT_NE(e.level, NuvraAudioEventLevel::warning) << e.message;
}

TEST_F(MicrophoneTest, UnpluggingTheMicrophoneInUseWarnsAfterTheDisconnectionNotice) {
    auto& src = make();
    src.startCapturing();
    machine->disconnect("mic-a");
    ASSERT_TRUE(waitForEvent("Disconnected device with ID mic-a that was in use"));
    const auto all = events.values();
    auto warning = std::find_if(all.begin(), all.end(), [](const Seen& s) {
        return s.message == "Disconnected device with ID mic-a that was in use";
    });
    // The check ensures an event comes before the warning, so std::prev below is valid.
    ASSERT_NE(warning, all.begin());
    EXPECT_EQ(warning->level, NuvraAudioEventLevel::warning);
    EXPECT_EQ(std::prev(warning)->message, "Disconnected capture device with ID mic-a");
    // The runtime error for the lost device is ignored; no input is left, so the restart fails.
    ASSERT_TRUE(waitForEvent("mic_restart_failed"));
    drainMain();
    // No event carries the sessionRuntimeFailed key, so the lost device's runtime error was not
    // reported as one.
    for (const auto& e : events.values()) EXPECT_NE(e.key, std::optional<std::string>("sessionRuntimeFailed"));
}

TEST_F(MicrophoneTest, UnpluggingTheLastUsedMicrophoneWhileStoppedDoesNotWarn) {
    auto& src = make();
    src.startCapturing();
    src.stopCapturing();
    machine->disconnect("mic-a");
    ASSERT_TRUE(waitForEvent("Disconnected capture device with ID mic-a"));
    drainMain();
    EXPECT_EQ(count("Disconnected device with ID mic-a that was in use"), 0u);
}

TEST_F(MicrophoneTest, RuntimeErrorsBecomeOneErrorEventUnlessTheDeviceIsGone) {
    auto& src = make();
    src.startCapturing();
    // The first two codes are device-loss errors and are dropped; only the third becomes an event.
    machine->postRuntimeError(capture::errorCode::deviceWasDisconnected, "disconnected");
    machine->postRuntimeError(capture::errorCode::deviceNotConnected, "not connected");
    machine->postRuntimeError(-11819, "Media services were reset");
    drainMain();
    std::vector<Seen> runtime;
    for (const auto& e : events.values())
        if (e.key == std::optional<std::string>("sessionRuntimeFailed")) runtime.push_back(e);
    ASSERT_EQ(runtime.size(), 1u);
    const std::string prefix = "Runtime error during microphone audio capture: Media services were reset\n";
    // The message starts with the error text and a newline, and the call stack follows.
    EXPECT_EQ(runtime[0].message.rfind(prefix, 0), 0u);
    EXPECT_GT(runtime[0].message.size(), prefix.size());  // followed by the call stack
    // Frames name their functions, also those the library does not export.
    EXPECT_NE(runtime[0].message.find("handleRuntimeError"), std::string::npos) << runtime[0].message;
    EXPECT_EQ(runtime[0].level, NuvraAudioEventLevel::error);
    EXPECT_EQ(runtime[0].thread, DispatchQueue::main().label());
    // The runtime error is only reported: capture keeps running.
    EXPECT_TRUE(src.isRunning());
}

TEST_F(MicrophoneTest, NotificationsOfAnotherSessionAreNotReported) {
    auto& src = make();
    // The other session's start and stop notices must not be taken for the source's own.
    auto other = captureSystem().makeSession();
    other->startRunning();
    other->stopRunning();
    src.startCapturing();
    drainMain();
    EXPECT_EQ(count("Started microphone capture"), 1u);
    EXPECT_EQ(count("Stopped microphone capture"), 0u);
}

}  // namespace
}  // namespace mic_test
