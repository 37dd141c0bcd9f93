/*
 * Tests that the input monitor records the system's default input device when monitoring starts,
 * keeps one listener on the machine for default-input changes, and on each real change moves the
 * current device into the previous slots and calls its configuration-changed callback. The fixture
 * builds a fresh monitor for each test on the microphone fixture, where "mic-a" is the default,
 * and connects "mic-b" as a second, non-default input. Callbacks are stored as (previous name,
 * current name) pairs in a shared recorder. Changes are reported from listener threads, so tests
 * wait on the recorder instead of reading it at once.
 */
#include "MicrophoneFixture.h"

namespace mic_test {
namespace {

class CoreAudioInputMonitorTest : public MicrophoneTest {
protected:
    void SetUp() override {
        MicrophoneTest::SetUp();
        // The monitor is held by shared_ptr so that the callback below can keep only a weak
        // reference to it and never extend its life.
        monitor = std::make_shared<CoreAudioInputMonitor>();
        // A listener run that began before the test ended may call back late: it must reach this test's
        // recorder, never the next test's fixture.
        monitor->setOnConfigurationChanged([weak = std::weak_ptr(monitor), calls = calls] {
            auto m = weak.lock();
            // A call that finds the monitor already destroyed records a pair of "gone" names, so a
            // late call shows up in the recorder instead of reading a freed object.
            calls->add(m ? Names(m->previousInputDeviceName(), m->inputDeviceName()) : Names("gone", "gone"));
        });
        // a is the fixture's default microphone. b is connected but not the default, so tests
        // reach it through setDefaultInput or by disconnecting a.
        a = machine->objectID("mic-a");
        b = machine->connect(mic("mic-b", "Mic B"));
    }
    void TearDown() override {
        // Stopping before the reset removes the listener from the machine before the base TearDown
        // resets it. The null check covers a test that has already reset the monitor.
        if (monitor) monitor->stopMonitoring();
        monitor.reset();
        MicrophoneTest::TearDown();
    }
    // Tests assert on the result, so a false return ends the test before it indexes into values
    // that never arrived.
    bool waitForCalls(std::size_t n) {
        return calls->waitUntil([n](const auto& c) { return c.size() >= n; });
    }

    using Names = std::pair<std::optional<std::string>, std::optional<std::string>>;
    std::shared_ptr<CoreAudioInputMonitor> monitor;
    std::shared_ptr<Recorder<Names>> calls = std::make_shared<Recorder<Names>>();
    // Zero is the identifier the monitor reports while it holds no device, as the first test
    // checks.
    hal::ObjectID a = 0, b = 0;
};

TEST_F(CoreAudioInputMonitorTest, StartsIdleAndStartingRecordsTheCurrentDeviceWithoutACallback) {
    EXPECT_EQ(monitor->inputDeviceID(), 0u);
    EXPECT_EQ(monitor->inputDeviceName(), std::nullopt);
    monitor->startMonitoring();
    EXPECT_EQ(monitor->inputDeviceID(), a);
    EXPECT_EQ(monitor->inputDeviceName(), "Mic A");
    EXPECT_EQ(monitor->previousInputDeviceID(), 0u);
    // Starting adds exactly one listener, on the system object's default-input property.
    EXPECT_EQ(machine->listenerCount(hal::kSystemObject, hal::selector::defaultInputDevice), 1u);
    // A notice without a change refreshes nothing visible and calls nothing; the change after it calls once.
    machine->notifyPropertyChanged(hal::kSystemObject, hal::selector::defaultInputDevice);
    machine->setDefaultInput("mic-b");
    ASSERT_TRUE(waitForCalls(1));
    // Only the real change was reported, and it names the device that was current before it as the
    // previous one.
    EXPECT_EQ(calls->values()[0], Names("Mic A", "Mic B"));
    EXPECT_EQ(monitor->previousInputDeviceID(), a);
    EXPECT_EQ(monitor->inputDeviceID(), b);
}

TEST_F(CoreAudioInputMonitorTest, AnUnchangedDeviceRefreshesItsNameButLeavesThePreviousOneAlone) {
    monitor->startMonitoring();
    machine->setDefaultInput("mic-b");
    ASSERT_TRUE(waitForCalls(1));
    // A rename alone produces no callback; the new name becomes visible only because the restart
    // below re-reads the device.
    machine->rename("mic-b", "Mic B (USB)");
    // Restarting re-reads the current device: same identifier, fresh name, no callback.
    monitor->stopMonitoring();
    monitor->startMonitoring();
    EXPECT_EQ(monitor->inputDeviceName(), "Mic B (USB)");
    EXPECT_EQ(monitor->previousInputDeviceName(), "Mic A");
    EXPECT_EQ(monitor->previousInputDeviceID(), a);
    // The only call is still the one from the switch to mic-b.
    EXPECT_EQ(calls->values().size(), 1u);
}

TEST_F(CoreAudioInputMonitorTest, LosingTheDefaultInputCountsAsAChangeToNoDevice) {
    monitor->startMonitoring();
    machine->disconnect("mic-a");  // mic-b becomes the default
    ASSERT_TRUE(waitForCalls(1));
    machine->disconnect("mic-b");  // none is left
    ASSERT_TRUE(waitForCalls(2));
    // When no device is left, the current name is nullopt and the identifier drops to 0, while b
    // becomes the previous device.
    EXPECT_EQ(calls->values()[1], Names("Mic B", std::nullopt));
    EXPECT_EQ(monitor->inputDeviceID(), 0u);
    EXPECT_EQ(monitor->previousInputDeviceID(), b);
}

TEST_F(CoreAudioInputMonitorTest, AFailedNameReadLeavesTheNameAbsentButStillCallsBack) {
    monitor->startMonitoring();
    // Only the name read of b fails, so the identifier still switches to b while its name stays
    // absent.
    machine->failProperty(b, hal::selector::name, hal::status::unspecified);
    machine->setDefaultInput("mic-b");
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(calls->values()[0], Names("Mic A", std::nullopt));
    EXPECT_EQ(monitor->inputDeviceID(), b);
}

TEST_F(CoreAudioInputMonitorTest, AFailedDefaultInputReadChangesNothing) {
    // The read fails before the first start, so the monitor keeps its idle values of 0 and no
    // name.
    machine->failProperty(hal::kSystemObject, hal::selector::defaultInputDevice, hal::status::unspecified);
    monitor->startMonitoring();
    EXPECT_EQ(monitor->inputDeviceID(), 0u);
    EXPECT_EQ(monitor->inputDeviceName(), std::nullopt);
}

TEST_F(CoreAudioInputMonitorTest, StoppingAndStartingAgainLeavesOneRegistrationAndOneCallPerChange) {
    monitor->startMonitoring();
    // A second start while already monitoring adds no second listener.
    monitor->startMonitoring();
    EXPECT_EQ(machine->listenerCount(hal::kSystemObject, hal::selector::defaultInputDevice), 1u);
    monitor->stopMonitoring();
    EXPECT_EQ(machine->listenerCount(hal::kSystemObject, hal::selector::defaultInputDevice), 0u);
    EXPECT_EQ(monitor->inputDeviceName(), "Mic A");  // the recorded device stays
    monitor->startMonitoring();
    EXPECT_EQ(machine->listenerCount(hal::kSystemObject, hal::selector::defaultInputDevice), 1u);
    machine->setDefaultInput("mic-b");
    ASSERT_TRUE(waitForCalls(1));
    machine->setDefaultInput("mic-a");
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(calls->values().size(), 2u);
    // The restart after the stop still reports changes, with one call for each change and none
    // repeated.
    EXPECT_EQ(calls->values()[1], Names("Mic B", "Mic A"));
}

TEST_F(CoreAudioInputMonitorTest, ARegistrationLeftBehindByAGoneMonitorDoesNothing) {
    monitor->startMonitoring();
    // The monitor is destroyed while still monitoring, so its listener stays registered on the
    // machine.
    monitor.reset();  // teardown removes nothing
    EXPECT_EQ(machine->listenerCount(hal::kSystemObject, hal::selector::defaultInputDevice), 1u);
    // A second, live monitor shows the change went out; the gone one must not crash or call.
    CoreAudioInputMonitor live;
    Recorder<int> liveCalls;
    live.setOnConfigurationChanged([&] { liveCalls.add(1); });
    live.startMonitoring();
    machine->setDefaultInput("mic-b");
    // Waiting on the live monitor shows that the change was delivered to listeners.
    ASSERT_TRUE(liveCalls.waitUntil([](const auto& c) { return c.size() == 1; }));
    live.stopMonitoring();
    // The destroyed monitor's callback reached nothing: not even the "gone" pair was recorded.
    EXPECT_TRUE(calls->values().empty());
}

}  // namespace
}  // namespace mic_test
