/*
 * Tests SCKAudioCapture's lifecycle against the simulated screen-capture layer built by the
 * ScreenCaptureSourceFixture. The fixture's `make()` creates the source; the tests then drive
 * `startCapturing` and `stopCapturing` and check `isRunning`, the simulator's query and stream
 * counters, and the logged lines and crash reports. A parameterised table lists every start
 * failure with its thrown error, log lines, reports and streams built, and each row also checks
 * that a later start succeeds. Other tests cover a start while running, stops that fail or find
 * nothing to stop, a stream that ends on its own, start/stop races, and releasing the source.
 */
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include "ScreenCaptureSourceFixture.h"

namespace sck_test {
namespace {

namespace screen = platform::screen;

// Only the two known output types have names. Any other raw value, here 2 and -1, prints as
// "custom".
TEST(SCKAudioCaptureOutputType, PrintsScreenAudioAndCustomForAnyOtherValue) {
    EXPECT_EQ(description(SCStreamOutputType::screen), "screen");
    EXPECT_EQ(description(SCStreamOutputType::audio), "audio");
    EXPECT_EQ(description(static_cast<SCStreamOutputType>(2)), "custom");
    EXPECT_EQ(description(static_cast<SCStreamOutputType>(-1)), "custom");
}

// Both checks are compile-time, so the test body does nothing at run time.
TEST(SCKAudioCaptureType, IsASystemAudioSourceWithItsOwnErrorType) {
    static_assert(std::is_base_of_v<SystemAudioCapture, SCKAudioCapture>);
    static_assert(std::is_same_v<SCKAudioCapture::SystemAudioCaptureError, SystemAudioCaptureError>);
}

// `make()` alone runs no content query, builds no stream and logs nothing; all work waits for a
// start.
TEST_F(ScreenCaptureSourceTest, ConstructionTouchesNothing) {
    make();
    EXPECT_FALSE(source->isRunning());
    EXPECT_EQ(screen->contentQueryCount(), 0u);
    EXPECT_EQ(screen->streamCount(), 0u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ScreenCaptureSourceTest, StartCapturesTheFirstDisplayLessTheSystemApplicationsAt48kMono) {
    // Only the first listed display, 7, is used for the filter.
    screen->setDisplays({{7, 3024, 1964}, {8, 1920, 1080}});
    // Excluded are the dock, the window manager and the entry with an empty bundle identifier. The
    // entry whose identifier only begins with the dock's is kept, so matching is exact, not by
    // prefix.
    screen->setApplications({{"com.apple.dock", "Dock", 10},
                             {"com.example.player", "Player", 11},
                             {"", "Helper", 12},
                             {"com.apple.WindowManager", "WindowManager", 13},
                             {"com.apple.dock.extra", "Not the dock", 14}});
    make().startCapturing();

    EXPECT_TRUE(source->isRunning());
    EXPECT_EQ(messages(), kPreparation);
    // A successful start logs at Info level only.
    for (const auto& line : lines()) EXPECT_EQ(line.level, "Info") << line;
    EXPECT_EQ(screen->lastContentQueryFlags(), std::make_pair(true, true));
    const auto filter = screen->lastFilter();
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->display.displayID, 7u);
    const std::vector<screen::RunningApplication> excluded = {
        {"com.apple.dock", "Dock", 10}, {"", "Helper", 12}, {"com.apple.WindowManager", "WindowManager", 13}};
    EXPECT_EQ(filter->excludedApplications, excluded);
    screen::StreamConfiguration wanted;
    // The stream asks for a 2x2 frame at no more than one frame per second, with audio at 48000 Hz
    // in one channel.
    wanted.width = 2;
    wanted.height = 2;
    wanted.minimumFrameInterval = {1, 1};
    wanted.capturesAudio = true;
    wanted.sampleRate = 48000;
    wanted.channelCount = 1;
    EXPECT_EQ(screen->lastConfiguration(), wanted);
    EXPECT_EQ(screen->runningStreamCount(), 1u);
    EXPECT_TRUE(reportMessages().empty());
}

// Every way a start can fail, with what it logs and reports, and what it leaves behind.
struct StartFailure {
    const char* name;
    std::function<void(sim::SimScreen&)> arrange;
    // At most one of `error` and `platformError` is set; rows with neither set are not in the
    // table.
    std::optional<Sck> error;                 // else the platform error below, unchanged
    std::optional<PlatformError> platformError;
    std::vector<LogLine> lines;               // the source's lines; a message ending in "[" is a prefix
    std::vector<std::string> reports;
    // Streams built before the failure: 0 when the start fails before a stream exists, and 1 once
    // a stream was made.
    std::size_t streamsBuilt;
};

// A user-declined code from the stream error domain, which maps to accessDenied.
const PlatformError kDeclined = screen::makeStreamError(screen::streamErrorCode::userDeclined, "The user declined.");
const PlatformError kQueryFailed = PlatformError("audrel.elsewhere", -3801, "The query broke.");
const PlatformError kRefused = screen::makeStreamError(screen::streamErrorCode::invalidParameter, "Output refused.");
const PlatformError kNoStart = screen::makeStreamError(screen::streamErrorCode::failedToStart, "Could not start.");

// Rows whose content query fails with an error expect no lines at all, while rows that get an
// answer without usable content expect these two.
const std::vector<LogLine> kFirstTwo = {{"Info", "Preparing system audio capture"},
                                        {"Info", "Setting displays and available content"}};
// For example, `false` gives four lines ending with the screen output, and `true` gives five
// ending with the audio output.
std::vector<LogLine> upToOutputs(bool audio) {
    std::vector<LogLine> out = kFirstTwo;
    out.push_back({"Info", "Adding stream configuration"});
    out.push_back({"Info", "Adding screen stream output"});
    if (audio) out.push_back({"Info", "Adding audio stream output"});
    return out;
}
// Takes the list by value, so shared bases such as `upToOutputs(true)` are not changed.
std::vector<LogLine> plus(std::vector<LogLine> lines, std::initializer_list<LogLine> more) {
    lines.insert(lines.end(), more);
    return lines;
}

const StartFailure kStartFailures[] = {
    {"QueryDeclinedByTheUser", [](sim::SimScreen& s) { s.failNextContentQuery(kDeclined); }, Sck::accessDenied,
     std::nullopt, {}, {}, 0},
    {"ScreenCaptureNotAllowedOnTheMachine", [](sim::SimScreen&) { sim::simSystem().setScreenCaptureAccess(false); },
     Sck::accessDenied, std::nullopt, {}, {}, 0},
    // The code alone is not enough: -3801 of another domain is not the user's refusal.
    {"QueryFailsOtherwise", [](sim::SimScreen& s) { s.failNextContentQuery(kQueryFailed); }, std::nullopt,
     kQueryFailed, {}, {}, 0},
    {"NoSnapshotWhileAllowed", [](sim::SimScreen& s) { s.answerNextContentQueryWithoutContent(); },
     Sck::noContentAvailable, std::nullopt, kFirstTwo,
     {"No content available. Screen recording permission status: authorized"}, 0},
    {"NoSnapshotWhileNotAllowed",
     [](sim::SimScreen& s) {
         // No content while access is denied: the report text names the permission status as
         // denied instead of authorized.
         s.answerNextContentQueryWithoutContent();
         sim::simSystem().setScreenCaptureAccess(false);
     },
     Sck::noContentAvailable, std::nullopt, kFirstTwo,
     {"No content available. Screen recording permission status: denied"}, 0},
    {"NoDisplay", [](sim::SimScreen& s) { s.setDisplays({}); }, Sck::noDisplaysAvailable, std::nullopt, kFirstTwo,
     {}, 0},
    {"ScreenOutputRefused", [](sim::SimScreen& s) { s.failNextAddOutput(kRefused, screen::StreamOutputType::screen); },
     Sck::captureFailed, std::nullopt,
     plus(upToOutputs(false), {{"Error", "Problem with adding screen stream output: Output refused."},
                               {"Error", "Problem with adding screen stream output - stack trace: ["}}),
     {}, 1},
    {"AudioOutputRefused", [](sim::SimScreen& s) { s.failNextAddOutput(kRefused, screen::StreamOutputType::audio); },
     Sck::captureFailed, std::nullopt,
     plus(upToOutputs(true), {{"Error", "Problem with adding audio stream output: Output refused."},
                              {"Error", "Problem with adding audio stream output - stack trace: ["}}),
     {}, 1},
    {"StreamDoesNotStart", [](sim::SimScreen& s) { s.failNextStart(kNoStart); }, Sck::captureFailed, std::nullopt,
     plus(upToOutputs(true), {{"Info", "Starting system audio capture"},
                              {"Error", "Problem with system audio capture: Could not start."},
                              {"Error", "Problem with system audio capture - stack trace: ["}}),
     {}, 1},
};

class StartFailureTest : public ScreenCaptureSourceTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, FailsWithItsErrorLogsAndReportsAsListedAndStaysIdle) {
    const auto& row = GetParam();
    // The fault is arranged before `make()`, so it is in place before the source exists.
    row.arrange(*screen);
    make();
    std::optional<Sck> thrown;
    std::optional<PlatformError> platformThrown;
    // Only these two error types are caught; any other exception escapes and fails the test.
    try {
        source->startCapturing();
    } catch (const SystemAudioCaptureError& e) {
        thrown = e.kind();
    } catch (const PlatformError& e) {
        platformThrown = e;
    }
    // Comparing both optionals checks that the right kind of error was thrown and that the other
    // kind was not.
    EXPECT_EQ(thrown, row.error);
    EXPECT_EQ(platformThrown, row.platformError);
    EXPECT_FALSE(source->isRunning());
    EXPECT_EQ(screen->runningStreamCount(), 0u);
    EXPECT_EQ(screen->streamCount(), row.streamsBuilt);
    const auto seen = lines();
    // ASSERT rather than EXPECT, so the loop below never indexes past either list.
    ASSERT_EQ(seen.size(), row.lines.size()) << ::testing::PrintToString(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].level, row.lines[i].level) << i;
        const auto& wanted = row.lines[i].message;
        // A stack-trace line must start with the listed prefix and end with "\"]", for example
        // `...stack trace: ["..."]`.
        if (wanted.ends_with("["))
            EXPECT_TRUE(seen[i].message.starts_with(wanted) && seen[i].message.ends_with("\"]")) << seen[i].message;
        else
            EXPECT_EQ(seen[i].message, wanted);
    }
    EXPECT_EQ(reportMessages(), row.reports);
    EXPECT_TRUE(events.values().empty());

    // Nothing of the failure sticks: the next start builds a new snapshot and stream and runs (once the
    // machine shows a display again and the user allows capture).
    screen->setDisplays({{1, 1920, 1080}});
    // Undoes the rows that revoked screen capture access, so the restart can succeed.
    sim::simSystem().setScreenCaptureAccess(true);
    source->startCapturing();
    EXPECT_TRUE(source->isRunning());
    // A fresh stream is built for the restart: the count grows by exactly one over the failed
    // start's.
    EXPECT_EQ(screen->streamCount(), row.streamsBuilt + 1);
}

INSTANTIATE_TEST_SUITE_P(EveryRow, StartFailureTest, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenCaptureSourceTest, StartWhileRunningQueriesAgainButLeavesTheRunningStreamAlone) {
    make().startCapturing();
    ASSERT_EQ(pushAudio(ramp(512)), 1u);
    ASSERT_TRUE(descriptions.waitForCount(1));
    ASSERT_TRUE(blocks.waitForCount(1));

    // The alreadyRunning check comes after a second content query and a second "Preparing" line,
    // but before "Setting displays" and before any new stream is built.
    EXPECT_EQ(failureOf([&] { source->startCapturing(); }), Sck::alreadyRunning);
    EXPECT_TRUE(source->isRunning());
    EXPECT_EQ(screen->contentQueryCount(), 2u);
    EXPECT_EQ(screen->streamCount(), 1u);
    EXPECT_EQ(count("Preparing system audio capture"), 2u);
    EXPECT_EQ(count("Setting displays and available content"), 1u);

    // The running stream keeps delivering, and its next buffer is described once more.
    ASSERT_EQ(pushAudio(ramp(512)), 1u);
    ASSERT_TRUE(blocks.waitForCount(2));
    // The refused start re-arms the description flag, so the running stream's next buffer is
    // described again.
    ASSERT_TRUE(descriptions.waitForCount(2));
}

TEST_F(ScreenCaptureSourceTest, StopWhileIdleFailsWithoutALine) {
    make();
    // A stop with nothing running fails without logging "Stopping" or anything else.
    EXPECT_EQ(failureOf([&] { source->stopCapturing(); }), Sck::notRunning);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ScreenCaptureSourceTest, StopEndsTheStreamAndTheSourceCanStartAgain) {
    make().startCapturing();
    source->stopCapturing();
    EXPECT_FALSE(source->isRunning());
    EXPECT_EQ(screen->runningStreamCount(), 0u);
    EXPECT_EQ(count("Stopping system audio capture"), 1u);
    // 0 means no stream was running to take the pushed audio.
    EXPECT_EQ(pushAudio(ramp(512)), 0u);

    source->startCapturing();
    EXPECT_TRUE(source->isRunning());
    EXPECT_EQ(screen->streamCount(), 2u);
    // The restart makes a new content query and a new stream, rather than reusing the first ones.
    EXPECT_EQ(screen->contentQueryCount(), 2u);
}

TEST_F(ScreenCaptureSourceTest, FailedStopPassesThePlatformErrorOnAndKeepsRunning) {
    make().startCapturing();
    const auto refused = screen::makeStreamError(screen::streamErrorCode::internalError, "Stop refused.");
    // The failure is one-shot, so the second stop below succeeds.
    screen->failNextStop(refused);
    try {
        source->stopCapturing();
        ADD_FAILURE() << "the stop succeeded";
    } catch (const PlatformError& e) {
        // The platform error is passed on as it was, not wrapped in SystemAudioCaptureError.
        EXPECT_EQ(e, refused);
    }
    EXPECT_TRUE(source->isRunning());
    EXPECT_EQ(screen->runningStreamCount(), 1u);
    // "Stopping" is logged once, even though this stop failed.
    EXPECT_EQ(count("Stopping system audio capture"), 1u);
    source->stopCapturing();
    EXPECT_FALSE(source->isRunning());
}

// The source does not notice a stream that stops on its own; but a stop then finds the stream already
// stopped and must bring the source back to idle, or it could never be stopped or started again.
// A stream that stops on its own takes the source down with one error naming the cause; the owner's stop
// keeps it down, and a start brings it back.
TEST_F(ScreenCaptureSourceTest, StreamThatStoppedOnItsOwnTakesTheSourceDownWithOneErrorAndCanBeStartedAgain) {
    make().startCapturing();
    // The stream ends without a stop from the source. The test expects one event naming the cause,
    // the source idle and `awaitsRestart` true.
    screen->stopStreamsOnTheirOwn(screen::makeStreamError(screen::streamErrorCode::noCaptureSource, "Gone."));
    ASSERT_TRUE(events.waitForCount(1));
    EXPECT_EQ(events.values(), std::vector<std::string>{"System audio capture stopped: Gone."});
    EXPECT_FALSE(source->isRunning());
    EXPECT_TRUE(source->awaitsRestart());
    EXPECT_EQ(pushAudio(ramp(512)), 0u);

    // The owner's stop still throws, because nothing is running, but it clears `awaitsRestart`.
    EXPECT_THROW(source->stopCapturing(), SystemAudioCaptureError);
    EXPECT_FALSE(source->awaitsRestart());
    source->startCapturing();
    EXPECT_TRUE(source->isRunning());
    EXPECT_EQ(pushAudio(ramp(512)), 1u);
    EXPECT_TRUE(blocks.waitForCount(1));
    // The restart sends no further event.
    EXPECT_EQ(events.size(), 1u);
}

// The default output moved before the stream's failure was handled (the server picked a new default as the
// recorded sink went): that change has come and gone, so the source comes back at once.
TEST_F(ScreenCaptureSourceTest, AStreamThatFailsAfterTheDefaultOutputMovedComesBackOnTheNewOne) {
    machine->connect(sim::SimDevice{"spk-a", "Speakers A", {}, {2}, true, false});
    machine->connect(sim::SimDevice{"spk-b", "Speakers B", {}, {2}, true, false});
    // Two outputs, with the default on A at the start and moved to B before the stream fails.
    machine->setDefaultOutput("spk-a");
    make().startCapturing();
    machine->setDefaultOutput("spk-b");
    // Waits on the main queue until work queued before this call has run, so the default-output
    // change is handled before the stream fails.
    platform::DispatchQueue::main().sync([] {});
    screen->stopStreamsOnTheirOwn(screen::makeStreamError(screen::streamErrorCode::noCaptureSource, "Gone."));
    ASSERT_TRUE(events.waitForCount(1));
    EXPECT_EQ(events.values(), std::vector<std::string>{"System audio capture stopped: Gone."});
    // The restart happens off the test thread, so the test polls for up to five seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!source->isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(source->isRunning());
    EXPECT_EQ(screen->runningStreamCount(), 1u);
    EXPECT_EQ(pushAudio(ramp(512)), 1u);
    EXPECT_TRUE(blocks.waitForCount(1));
    EXPECT_EQ(events.size(), 1u);
}

// A stop that arrives while a start waits for the platform is served after it: capture never runs on
// after a stop that succeeded, and the source's flag always matches the stream.
TEST_F(ScreenCaptureSourceTest, StartAndStopRacingLeaveSourceAndStreamInAgreement) {
    make();
    for (int trial = 0; trial < 40; ++trial) {
        // Each thread returns the failure kind its call threw, or nullopt when the call succeeded.
        auto starting = std::async(std::launch::async, [&] { return failureOf([&] { source->startCapturing(); }); });
        auto stopping = std::async(std::launch::async, [&] { return failureOf([&] { source->stopCapturing(); }); });
        const auto started = starting.get();
        const auto stopped = stopping.get();
        // The start never fails; only the stop's outcome depends on ordering.
        ASSERT_EQ(started, std::nullopt) << trial;
        // Either the stop came first (and found nothing to stop) or it stopped the new stream.
        const bool running = source->isRunning();
        // The source is left running only if the stop ran first and found nothing to stop.
        EXPECT_EQ(running, stopped == Sck::notRunning) << trial;
        EXPECT_EQ(screen->runningStreamCount(), running ? 1u : 0u) << trial;
        // Stops a stream that was left running, so every trial begins idle.
        if (running) source->stopCapturing();
        EXPECT_EQ(screen->runningStreamCount(), 0u) << trial;
    }
}

TEST_F(ScreenCaptureSourceTest, ReleasingTheSourceEndsItsStream) {
    make().startCapturing();
    subscriptions.clear();
    source.reset();
    // Releasing the running source leaves no running stream, so pushed audio reaches nothing.
    EXPECT_EQ(screen->runningStreamCount(), 0u);
    EXPECT_EQ(pushAudio(ramp(512)), 0u);
}

}  // namespace
}  // namespace sck_test
