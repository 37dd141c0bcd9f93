/*
 * Checks the engine's configuration surface: the console log level texts and the constants, the
 * state a newly constructed engine starts in, the user attached to reports, what setting the log
 * folder writes, and that concurrent setters and concurrent first calls to instance() leave one
 * consistent result. Every test runs on the EngineTest fixture, whose engine, timeline, log
 * capture and reporting client it reads.
 */
#include "EngineFixture.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

using Level = Sonvar::ConsoleLogLevel;
// Expected as an Info line from Executable each time a log folder is set.
constexpr const char* kBanner = "Integrated Mac Sonvar v1.12.0 (Build Date: 2025-12-03)";

class SonvarConfiguration : public EngineTest {};

}  // namespace

TEST(SonvarConsoleLogLevel, ParsesExactlyItsFiveTextsAndWritesThemBack) {
    const std::pair<Level, const char*> rows[] = {{Level::none, "none"},
                                                  {Level::all, "all"},
                                                  {Level::info, "info"},
                                                  {Level::warning, "warning"},
                                                  {Level::error, "error"}};
    for (const auto& [level, text] : rows) {
        EXPECT_EQ(Sonvar::rawValue(level), text);
        EXPECT_EQ(Sonvar::consoleLogLevel(text), level);
    }
    // Parsing is exact: different case, trailing whitespace, an unknown name and the empty text
    // all give no value.
    for (const char* other : {"", "Info", "ERROR", "debug", "all "})
        EXPECT_FALSE(Sonvar::consoleLogLevel(other).has_value()) << other;
}

TEST(SonvarConstants, HoldTheSubscriptionKeysAndTheBannerPieces) {
    EXPECT_EQ(Sonvar::Constants::systemAudioSubjectCancellableKey, "systemAudio");
    EXPECT_EQ(Sonvar::Constants::microphoneSubjectCancellableKey, "microphone");
    EXPECT_EQ(Sonvar::Constants::cancellableEventKeySuffix, "-event");
    EXPECT_EQ(Sonvar::Constants::version, "1.12.0");
    EXPECT_EQ(Sonvar::Constants::buildDate, "2025-12-03");
}

TEST_F(SonvarConfiguration, ConstructionLeavesBothChannelsIdleAndOnlyTheMicrophoneListed) {
    // A default SonvarState means both channels idle with no error.
    EXPECT_EQ(engine->state(), SonvarState{});
    const auto sources = engine->audioCaptureSources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_NE(dynamic_cast<MicrophoneAudioCapture*>(sources[0].get()), nullptr);
    EXPECT_TRUE(engine->cancellables().empty());
    EXPECT_FALSE(engine->logPath().has_value());
    EXPECT_EQ(engine->consoleLogLevel(), Level::error);
    // Construction alone writes no banner, so the banner seen in later tests comes only from
    // setLogPath.
    EXPECT_EQ(log.count("Info", "Executable", kBanner), 0u);  // no observer runs during construction
}

TEST_F(SonvarConfiguration, TheReportingClientStartsWithTheConfiguredDsnAndNoUser) {
    EXPECT_EQ(Sonvar::Constants::sentryDSN(), kTestDsn);
    EXPECT_TRUE(reporting().isEnabled());
    reporting().captureMessage("before any user");
    ASSERT_EQ(reporting().reports().size(), 1u);
    EXPECT_FALSE(reporting().reports()[0].user.has_value());
}

// The empty email is kept as an empty string, distinct from nullopt, and each user replaces the
// previous one.
TEST_F(SonvarConfiguration, TheLastUserSetIsAttachedToReportsWithItsEmailAsGiven) {
    const std::pair<std::string, std::optional<std::string>> users[] = {
        {"user-1", std::string("one@example.com")}, {"user-2", std::nullopt}, {"user-3", std::string()}};
    for (const auto& [id, email] : users) {
        engine->setupSentryUser(id, email);
        // Drains earlier reports so exactly one report, the one captured below, is checked per
        // user.
        reporting().takeReports();
        reporting().captureMessage("with a user");
        const auto reports = reporting().reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].user, (platform::ReportingUser{id, email}));
    }
}

TEST_F(SonvarConfiguration, EveryLogFolderWriteMovesTheFileAndWritesTheBannerThere) {
    LogCapture first;
    LogCapture second;
    engine->setLogPath(first.folder().string());
    EXPECT_EQ(engine->logPath(), first.folder().string());
    EXPECT_EQ(first.count("Info", "Executable", kBanner), 1u);

    // Setting the same folder again still writes a banner: the count there goes from 1 to 2.
    engine->setLogPath(first.folder().string());
    EXPECT_EQ(first.count("Info", "Executable", kBanner), 2u);

    engine->setLogPath(second.folder().string());
    EXPECT_EQ(second.count("Info", "Executable", kBanner), 1u);
    // Moving to the second folder leaves the first folder's count at 2, so nothing more is written
    // there.
    EXPECT_EQ(first.count("Info", "Executable", kBanner), 2u);
}

// Two threads each make 20 interleaved writes of the log folder and the console level; whichever
// path ends up stored must be the one the logger now writes to.
TEST_F(SonvarConfiguration, ConcurrentConfigurationWritesLeaveTheLastStoredValueApplied) {
    LogCapture folders[2];
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) {
            engine->setLogPath(folders[i % 2].folder().string());
            engine->setConsoleLogLevel(i % 2 ? Level::all : Level::warning);
        }
    });
    for (int i = 0; i < 20; ++i) {
        engine->setConsoleLogLevel(i % 2 ? Level::info : Level::none);
        engine->setLogPath(folders[(i + 1) % 2].folder().string());
    }
    other.join();
    const auto stored = engine->logPath();
    ASSERT_TRUE(stored.has_value());
    // The last banner went to the folder that is stored.
    NuvraLogger::shared().log("after the race", LogLevel::info, NuvraLog::NuvraProcess::executable);
    // Picks the capture whose folder matches the stored path; a line logged now must appear there
    // exactly once.
    const auto& current = *stored == folders[0].folder().string() ? folders[0] : folders[1];
    EXPECT_EQ(current.count("Info", "Executable", "after the race"), 1u);
}

TEST_F(SonvarConfiguration, ConcurrentFirstAccessesYieldOneProcessWideEngine) {
    Sonvar* seen[4] = {};
    std::vector<std::thread> threads;
    // Four threads race on the first call to instance(); all four must get the same address, and
    // later calls must return it too.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Sonvar::instance(); });
    for (auto& thread : threads) thread.join();
    for (auto* engine : seen) EXPECT_EQ(engine, seen[0]);
    EXPECT_EQ(&Sonvar::instance(), seen[0]);
}
