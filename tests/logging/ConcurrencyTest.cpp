/*
 * Stress tests of the logger under concurrent writers, built on the LoggerTest fixture. The first
 * test starts eight writers together with a main thread that keeps switching the log folder among
 * three directories and cycling the console level. Afterwards it checks that every line landed
 * exactly once across the three files and that no console line was torn. The second test pushes
 * 1000-byte lines from four threads until the file rotates. It then checks that one archive
 * remains and that every line in both files is whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <regex>
#include <thread>

#include "LoggerTestSupport.h"

namespace audrel::testing {
namespace {

using ConcurrentLoggingTest = LoggerTest;

TEST_F(ConcurrentLoggingTest, NoLineIsLostWhileTheFolderAndConsoleLevelChange) {
    const std::vector<fs::path> folders{root / "a", root / "b", root / "c"};
    for (const auto& folder : folders) fs::create_directory(folder);
    logger->setLogPath(folders[0].string());

    constexpr int threads = 8;
    constexpr int linesPerThread = 400;
    // The main thread also takes part in the latch, so the folder changes begin together with the
    // writers.
    std::latch start(threads + 1);
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < linesPerThread; ++i) {
                logger->log("line " + std::to_string(t) + "/" + std::to_string(i), LogLevel::info,
                            NuvraLog::NuvraProcess::systemAudioCapture);
            }
            ++finished;
        });
    }
    start.arrive_and_wait();
    const std::vector<std::pair<std::optional<NuvraLog::LogType>, std::optional<bool>>> levels{
        {std::nullopt, true},
        {NuvraLog::LogType::error, std::nullopt},
        {NuvraLog::LogType::info, std::nullopt}};
    int changes = 0;
    // With 3 folders and 3 levels, 12 changes are 4 full cycles of each; the loop goes on until
    // that many have been made and every writer has finished.
    while (finished.load() < threads || changes < 12) {
        logger->setLogPath(folders[static_cast<std::size_t>(changes) % folders.size()].string());
        logger->setConsoleLogLevel(levels[static_cast<std::size_t>(changes) % levels.size()].first,
                                   levels[static_cast<std::size_t>(changes) % levels.size()].second);
        ++changes;
    }
    for (auto& worker : workers) worker.join();

    std::map<std::string, int> seen;
    const std::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[Info\] > \[SystemAudioCapture\] (line \d+/\d+))");
    for (const auto& folder : folders) {
        for (const auto& text : splitLines(readFile(folder / "mac_exe.log"))) {
            std::smatch match;
            if (std::regex_match(text, match, line)) ++seen[match[1].str()];
        }
    }
    // 8 threads × 400 lines = 3200 distinct messages must be found; a lost line shrinks this
    // count, and a duplicated one fails the next check.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads * linesPerThread));
    for (const auto& [message, count] : seen) EXPECT_EQ(count, 1) << message;

    // Every console line is whole: a logged line or a "log to" line, never two run together.
    const std::regex anyLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[Info\] > )"
                             R"((\[SystemAudioCapture\] line \d+/\d+|spdlog (writing|appending) log to: \S+))");
    // Besides logged lines, the console holds the "writing/appending log to" line that each folder
    // change prints.
    for (const auto& text : splitLines(consoleText())) EXPECT_TRUE(std::regex_match(text, anyLine)) << text;
}

TEST_F(ConcurrentLoggingTest, RotationUnderManyWritersKeepsLinesWholeAndOneArchive) {
    logger->setConsoleLogLevel(NuvraLog::LogType::error);
    logger->setLogPath(logs.string());
    constexpr int threads = 4;
    constexpr int linesPerThread = 700;
    const std::string payload(1000, 'p');
    // Only the writers wait on the latch; the main thread simply joins them.
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < linesPerThread; ++i) {
                logger->log(payload, LogLevel::info, NuvraLog::NuvraProcess::audioProcessing);
            }
        });
    }
    for (auto& worker : workers) worker.join();

    const auto kept = archives();
    ASSERT_EQ(kept.size(), 1u);
    // A payload line exactly, a line of the file's own (no brackets in its text), or the marker: two lines
    // run together or a torn line match none of these.
    const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[Info\] > )"
                           R"((\[AudioProcessing\] p{1000}|[^\[\]]*)|-- \*\* \*\* \*\* --)");
    for (const auto& file : {logFile(), kept.front()}) {
        for (const auto& text : splitLines(readFile(file))) {
            // Only the first 80 characters of a failing line are shown, since a payload line is
            // over 1000 long.
            ASSERT_TRUE(std::regex_match(text, whole)) << text.substr(0, 80);
        }
    }
    // At the error threshold, info lines never reach the console.
    EXPECT_EQ(consoleText(), "");
}

}  // namespace
}  // namespace audrel::testing
