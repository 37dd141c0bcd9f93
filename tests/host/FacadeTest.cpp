/*
 * Tests the two public facades, MacSonvarCpp and MacSonvar, against the Sonvar engine obtained
 * through instance() and the simulated platform. The tests cover the reporting user, engine events
 * reaching a C++ host, one delegate installed on all five engine writers, console level texts, and
 * start and stop completions that throw. The suite sets the reporting DSN in the environment
 * before any test, and currentUser reads back the user by capturing a probe message.
 * Sonvar::instance() hands every test the same engine, so state one test leaves there can be seen
 * by later ones.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../capturing/LogCapture.h"
#include "HostRecorder.h"
#include "audrel/MacSonvar.h"
#include "audrel/MacSonvarCpp.h"
#include "platform/core/DispatchQueue.h"
#include "platform/reporting/ReportingClient.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimScreen.h"
#include "sonvar/Sonvar.h"

namespace audrel {
namespace {

using host_api::HostRecorder;

// The reporting client records nothing without a DSN; the engine reads it when it is first made.
class FacadeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("AUDREL_REPORTING_DSN", "https://public@reports.example.invalid/7", 1); }

    // The user that a report captured now carries.
    static std::optional<platform::ReportingUser> currentUser() {
        auto& reporting = platform::ReportingClient::shared();
        // Drains earlier reports so the probe's report is the last one taken next. No report at
        // all gives nullopt.
        reporting.takeReports();
        reporting.captureMessage("probe");
        const auto reports = reporting.takeReports();
        return reports.empty() ? std::nullopt : reports.back().user;
    }
};

TEST_F(FacadeTest, SentryUserTextsAreCheckedAsUtf8UpToTheirFirstNul) {
    MacSonvarCpp sonvar;
    sonvar.setSentryUser("user-1", "one@example.com");
    EXPECT_EQ(currentUser(), (platform::ReportingUser{"user-1", "one@example.com"}));

    sonvar.setSentryUser("user-2", "\xFF\xFE");  // a bad e-mail address becomes the empty text
    EXPECT_EQ(currentUser(), (platform::ReportingUser{"user-2", ""}));

    sonvar.setSentryUser("\xC3\x28", "three@example.com");  // a bad identifier sends nothing at all
    EXPECT_EQ(currentUser(), (platform::ReportingUser{"user-2", ""}));

    // Each text is cut at its first NUL before the UTF-8 check, so what follows is ignored, even
    // the invalid byte after the e-mail's NUL. The lengths, 11 and 18, carry the NULs into the
    // strings.
    sonvar.setSentryUser(std::string("user-4\0tail", 11), std::string("four@example.com\0\xFF", 18));
    EXPECT_EQ(currentUser(), (platform::ReportingUser{"user-4", "four@example.com"}));
}

TEST_F(FacadeTest, ObjectiveStyleFacadePassesAnAbsentEmailAsAbsent) {
    MacSonvar facade;
    // nullopt reaches the report as an absent e-mail, not as the empty text a bad address becomes.
    facade.setupSentryUser("user-5", std::nullopt);
    EXPECT_EQ(currentUser(), (platform::ReportingUser{"user-5", std::nullopt}));
}

TEST_F(FacadeTest, EngineEventsReachTheCppHostWithMappedLevelAndProcess) {
    HostRecorder host;
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&host);
    // Events are sent straight through the engine's writer, without any capture. The host's list
    // is read right after with no waiting, so delivery must happen within sendEvent.
    auto& writer = Sonvar::instance().eventWriter();
    writer.sendEvent("mic info", "info", "MicrophoneAudioCapture");
    writer.sendEvent("tap warning", "warning", "SystemAudioCapture");
    writer.sendEvent("mic error", "error", "MicrophoneAudioCapture");
    const auto events = host.events.values();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "mic info");
    EXPECT_EQ(events[0].level, EventLevel::Info);
    EXPECT_EQ(events[0].process, EventProcess::Microphone);
    EXPECT_EQ(events[1].level, EventLevel::Warning);
    EXPECT_EQ(events[1].process, EventProcess::SystemAudio);
    EXPECT_EQ(events[2].level, EventLevel::Error);
    EXPECT_EQ(events[2].process, EventProcess::Microphone);
}

// Ignores every call. It serves only as an identity to compare the writers' delegates against.
class NullDelegate : public MacSonvarDelegate {
public:
    void sonvarWithDidReceiveMicrophoneData(std::span<const float>) override {}
    void sonvarWithDidReceiveSystemAudioData(std::span<const float>) override {}
    void sonvarDidReceiveMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveStatusMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveEventWithMessage(const std::string&, const std::string&, const std::string&) override {}
};

// Returns the delegate each of the five engine writers holds, in a fixed order, for comparison
// with a vector of five equal entries.
std::vector<std::shared_ptr<MacSonvarDelegate>> writerDelegates() {
    auto& engine = Sonvar::instance();
    return {engine.microphoneStreamer().delegate(), engine.audioStreamer().delegate(),
            engine.deviceListWriter().delegate(), engine.statusWriter().delegate(), engine.eventWriter().delegate()};
}

TEST_F(FacadeTest, TheFacadeInstallsItsDelegateOnAllFiveWritersWeaklyAndNullClearsThem) {
    using Delegates = std::vector<std::shared_ptr<MacSonvarDelegate>>;
    auto delegate = std::make_shared<NullDelegate>();
    auto facade = std::make_unique<MacSonvar>();
    facade->setDelegate(delegate);
    EXPECT_EQ(facade->delegate(), delegate);
    EXPECT_EQ(writerDelegates(), Delegates(5, delegate));

    // An empty weak_ptr clears the facade and all five writers.
    facade->setDelegate(std::weak_ptr<MacSonvarDelegate>());
    EXPECT_EQ(facade->delegate(), nullptr);
    EXPECT_EQ(writerDelegates(), Delegates(5, nullptr));

    // The writers hold the delegate weakly: they report it while the host's shared_ptr lives,
    // whether or not the facade still exists.
    facade->setDelegate(delegate);
    facade.reset();  // the facade's end leaves the writers alone
    EXPECT_EQ(writerDelegates(), Delegates(5, delegate));
    delegate.reset();  // the host's end empties them
    EXPECT_EQ(writerDelegates(), Delegates(5, nullptr));
}

TEST_F(FacadeTest, ConsoleLevelTextsOtherThanTheFiveChangeNothing) {
    MacSonvar facade;
    facade.setConsoleLogLevel("warning");
    EXPECT_EQ(Sonvar::instance().consoleLogLevel(), Sonvar::ConsoleLogLevel::warning);
    // Matching is exact, so capitalized, different, empty or space-padded texts leave warning in
    // place.
    for (const char* text : {"Info", "debug", "", "none "}) {
        facade.setConsoleLogLevel(text);
        EXPECT_EQ(Sonvar::instance().consoleLogLevel(), Sonvar::ConsoleLogLevel::warning) << text;
    }
    facade.setConsoleLogLevel("none");
    EXPECT_EQ(Sonvar::instance().consoleLogLevel(), Sonvar::ConsoleLogLevel::none);
}

// Polls what the engine announces to nobody (a source coming up or going down on a background task).
bool eventually(const std::function<bool()>& condition) {
    // Gives up after ten seconds. Yielding lets the background work that the condition waits on
    // get the processor.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(FacadeTest, ThrowingCompletionsAreLoggedAndAStopStillStopsBothSources) {
    // No reset: the process-wide engine may already listen to this machine, and a reset would drop that.
    auto& machine = platform::sim::useSimulatedMachine();
    machine.connect({"test-mic", "Test Microphone", {1}, {}});
    // An empty synchronous block on the main queue lets work queued there ahead of it run before
    // the test goes on.
    platform::DispatchQueue::main().sync([] {});
    testing::LogCapture log;
    HostRecorder host;
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&host);

    std::promise<bool> started;
    // The completion records success first and then throws. The throw must be logged and must not
    // stop the capture.
    sonvar.startCapture(SystemAudioCaptureMethodCpp::ScreenCapture, [&](bool ok) {
        started.set_value(ok);
        throw std::runtime_error("start completion boom");
    });
    const auto microphoneRunning = [] {
        return Sonvar::instance().state().microphoneCaptureState.status == AudioCaptureStateType::running;
    };
    ASSERT_TRUE(eventually(microphoneRunning));
    // Blocks until one reaches the started microphone.
    auto startedResult = started.get_future();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Pushes a 512-sample block, then waits 5 ms for the completion, until it is set or the
    // deadline passes. The check after the loop tells the two outcomes apart.
    do {
        machine.pushSamples<float>("test-mic", std::vector<float>(512, 0.25f));
    } while (startedResult.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(startedResult.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(startedResult.get());
    // The screen-capture method must leave exactly one simulated screen stream running. On
    // failure, the engine's status message is printed.
    ASSERT_TRUE(eventually([] { return platform::sim::simScreen().runningStreamCount() == 1; }))
        << *Sonvar::instance().getStatusMessage();

    std::atomic<int> stopCalls{0};
    // The stop completion counts its call and then throws.
    sonvar.stopCapture([&](bool) {
        ++stopCalls;
        throw std::runtime_error("stop completion boom");
    });
    EXPECT_TRUE(eventually([] { return platform::sim::simScreen().runningStreamCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return !microphoneRunning(); }));
    // The completion may come a moment after the sources read as stopped.
    EXPECT_TRUE(eventually([&] { return stopCalls.load() > 0; }));
    // Each completion's throw is logged exactly once, under the name of the call it completed.
    EXPECT_TRUE(eventually([&] {
        return log.count("Error", "Executable", "The host's startCapture completion threw: start completion boom") == 1 &&
               log.count("Error", "Executable", "The host's stopCapture completion threw: stop completion boom") == 1;
    }));
    // A repeated call of the stop completion would show here as a count above 1.
    EXPECT_EQ(stopCalls.load(), 1);
    // The engine and the machine outlive this test, so the host and the microphone are removed by
    // hand.
    sonvar.setDelegate(nullptr);
    machine.disconnect("test-mic");
}

}  // namespace
}  // namespace audrel
