/*
 * Checks the console line the logger writes: local date and time to the millisecond, the level
 * name in brackets, an arrow, the process tag and the message as given. It also covers which
 * levels reach the console. Trace and debug are never shown, and each setConsoleLogLevel(type,
 * all) pair sets the threshold. Silencing the console leaves the file receiving every line. Each
 * test starts from a fresh LoggerTest fixture with its captured console and empty logs folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

#include "LoggerTestSupport.h"

namespace audrel::testing {
namespace {

const std::string datePattern = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

using ConsoleLineTest = LoggerTest;

TEST_F(ConsoleLineTest, ShowsDateLevelArrowTagAndMessageOnOneLine) {
    logInfo("hello world");
    EXPECT_TRUE(std::regex_match(consoleText(),
                                 std::regex(datePattern + R"( \[Info\] > \[Executable\] hello world\n)")))
        << consoleText();
}

TEST_F(ConsoleLineTest, NamesEachLevelThatPassesTheFrontEnd) {
    struct Case {
        LogLevel level;
        const char* name;
    };
    for (const auto& c :
         {Case{LogLevel::info, "Info"}, Case{LogLevel::notice, "Notice"}, Case{LogLevel::warning, "Warning"},
          Case{LogLevel::error, "Error"}, Case{LogLevel::critical, "Severe"}}) {
        logger->log("m", c.level, NuvraLog::NuvraProcess::executable);
    }
    const auto lines = splitLines(consoleText());
    ASSERT_EQ(lines.size(), 5u);
    const char* names[] = {"Info", "Notice", "Warning", "Error", "Severe"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(23), std::string(" [") + names[i] + "] > [Executable] m") << lines[i];
    }
}

TEST_F(ConsoleLineTest, StartsTheMessageWithTheProcessTag) {
    struct Case {
        NuvraLog::NuvraProcess process;
        const char* tag;
    };
    for (const auto& c : {Case{NuvraLog::NuvraProcess::systemAudioCapture, "[SystemAudioCapture] "},
                          Case{NuvraLog::NuvraProcess::audioDeviceManager, "[AudioDeviceManager] "},
                          Case{NuvraLog::NuvraProcess::audioProcessing, "[AudioProcessing] "}}) {
        logger->log("text", LogLevel::warning, c.process);
        // The console text builds up over the loop, so only its end is checked.
        EXPECT_TRUE(consoleText().ends_with(std::string("[Warning] > ") + c.tag + "text\n")) << consoleText();
    }
}

TEST_F(ConsoleLineTest, KeepsAnEmptyMessageAsTagAndBlank) {
    logInfo("");
    EXPECT_TRUE(consoleText().ends_with("[Info] > [Executable] \n")) << consoleText();
}

TEST_F(ConsoleLineTest, WritesLineFeedsInTheMessageVerbatim) {
    // Line feeds are not escaped, so the continuation lines appear bare, without date, level or
    // tag.
    logInfo("first\nsecond\n  third");
    const auto lines = splitLines(consoleText());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("[Info] > [Executable] first"));
    EXPECT_EQ(lines[1], "second");
    EXPECT_EQ(lines[2], "  third");
}

TEST_F(ConsoleLineTest, DropsTraceAndDebugEvenWhenTheConsoleShowsAll) {
    logger->setConsoleLogLevel(std::nullopt, true);
    // Setting the path writes its own lines, so the before values are taken after it.
    logger->setLogPath(logs.string());
    const auto fileBefore = logText();
    const auto consoleBefore = consoleText();
    logger->log("low", LogLevel::trace, NuvraLog::NuvraProcess::executable);
    logger->log("low", LogLevel::debug, NuvraLog::NuvraProcess::executable);
    EXPECT_EQ(consoleText(), consoleBefore);
    EXPECT_EQ(logText(), fileBefore);
}

TEST_F(ConsoleLineTest, DatesTheLineInLocalTime) {
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TZ", "AUD-5", 1);  // five hours east of UTC
    ::tzset();
    // This logger writes to the same console capture, so its line is the last one there.
    TestLogger zoned(console, [] { return std::chrono::system_clock::now(); });
    const std::time_t before = std::time(nullptr);
    zoned.log("zoned", LogLevel::info, NuvraLog::NuvraProcess::executable);
    const std::time_t after = std::time(nullptr);
    if (previous) {
        ::setenv("TZ", previous->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    const auto line = splitLines(consoleText()).back();
    std::tm shown{};
    ASSERT_NE(::strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &shown), nullptr) << line;
    // strptime stops at the seconds, so the milliseconds are ignored; a shown 15:00:00, read as
    // UTC by timegm, minus 5 hours gives 10:00:00 UTC, which must lie between the two clock
    // readings.
    const std::time_t asUtc = ::timegm(&shown) - 5 * 3600;
    EXPECT_GE(asUtc, before);
    EXPECT_LE(asUtc, after);
}

using ConsoleThresholdTest = LoggerTest;

struct ThresholdCase {
    std::optional<NuvraLog::LogType> type;
    std::optional<bool> all;
    std::vector<std::string> shown;
};

TEST_F(ConsoleThresholdTest, ShowsTheLevelsTheTableNames) {
    using T = NuvraLog::LogType;
    // With all=true every level from Info up is shown, whatever the type. With no type and all
    // unset or false, the console is silent. A type alone shows that level and the ones above it.
    const std::vector<ThresholdCase> cases{
        {std::nullopt, true, {"Info", "Warning", "Error"}},
        {T::error, true, {"Info", "Warning", "Error"}},
        {std::nullopt, std::nullopt, {}},
        {std::nullopt, false, {}},
        {T::info, std::nullopt, {"Info", "Warning", "Error"}},
        {T::warning, std::nullopt, {"Warning", "Error"}},
        {T::warning, false, {"Warning", "Error"}},
        {T::error, std::nullopt, {"Error"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Only text written after this offset belongs to the current case.
        const auto before = consoleText().size();
        logger->setConsoleLogLevel(cases[i].type, cases[i].all);
        for (auto level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error}) {
            logger->log("t", level, NuvraLog::NuvraProcess::executable);
        }
        std::vector<std::string> shown;
        for (const auto& line : splitLines(consoleText().substr(before))) {
            // The date holds no '[', so the first bracket pair is the level name.
            const auto open = line.find('[');
            shown.push_back(line.substr(open + 1, line.find(']') - open - 1));
        }
        EXPECT_EQ(shown, cases[i].shown) << "case " << i;
    }
}

TEST_F(ConsoleThresholdTest, ShowsEverythingFromInfoUpBeforeTheFirstSetting) {
    for (auto level : {LogLevel::info, LogLevel::warning, LogLevel::error}) {
        logger->log("t", level, NuvraLog::NuvraProcess::executable);
    }
    EXPECT_EQ(splitLines(consoleText()).size(), 3u);
}

TEST_F(ConsoleThresholdTest, SilencedConsoleLeavesTheFileReceivingEveryLine) {
    logger->setLogPath(logs.string());
    logger->setConsoleLogLevel(std::nullopt, std::nullopt);
    const auto consoleBefore = consoleText();
    logInfo("to the file only");
    logger->log("also to the file", LogLevel::error, NuvraLog::NuvraProcess::executable);
    EXPECT_EQ(consoleText(), consoleBefore);
    EXPECT_NE(logText().find("[Info] > [Executable] to the file only\n"), std::string::npos);
    EXPECT_NE(logText().find("[Error] > [Executable] also to the file\n"), std::string::npos);
}

TEST_F(ConsoleThresholdTest, KeepsItsThresholdAcrossAFolderChange) {
    logger->setConsoleLogLevel(NuvraLog::LogType::error);
    logger->setLogPath(logs.string());
    logInfo("hidden");
    EXPECT_EQ(consoleText(), "");
}

TEST_F(ConsoleThresholdTest, ReachesOnlyTheConsoleBeforeAFolderIsSet) {
    logInfo("console only");
    EXPECT_NE(consoleText().find("console only"), std::string::npos);
    // Before any folder is set, nothing is written to the logs folder.
    EXPECT_TRUE(fs::is_empty(logs));
}

}  // namespace
}  // namespace audrel::testing
