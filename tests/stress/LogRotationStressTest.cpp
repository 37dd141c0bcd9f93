#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <regex>
#include <thread>

#include "LoggerTestSupport.h"

namespace audrel::testing {
namespace {

// Lines each of eight threads logs: about 1.5 counted megabytes in all (one rotation), or about 4 (three
// or four rotations, of which only the last archive is kept).
class LogRotationStress : public LoggerTest, public ::testing::WithParamInterface<int> {};

// Eight threads log numbered lines while the file rotates. After one rotation the file and the archive
// hold every line exactly once. After several, one archive is kept, so the folder holds the lines
// written since the rotation before it: for every thread a run without gaps up to its last line (or
// nothing, for a thread that finished before), each line once.
TEST_P(LogRotationStress, EveryLineOfEightThreadsIsAccountedFor) {
    const int linesPerThread = GetParam();
    const bool oneRotation = linesPerThread < 1000;
    // Each reading of the clock is a second later, so every rotation finds its archive name free.
    auto tick = std::make_shared<std::atomic<long>>(0);
    logger = std::make_unique<TestLogger>(console, [tick, base = localTime(2026, 3, 1, 10, 0, 0)] {
        return base + std::chrono::seconds((*tick)++);
    });
    logger->setConsoleLogLevel(NuvraLog::LogType::error);
    logger->setLogPath(logs.string());

    constexpr int threads = 8;
    const std::string padding(200, 'q');  // about 255 counted characters a line
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < linesPerThread; ++i)
                logger->log("t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding, LogLevel::info,
                            NuvraLog::NuvraProcess::audioProcessing);
        });
    }
    for (auto& worker : workers) worker.join();

    const auto kept = archives();
    ASSERT_EQ(kept.size(), 1u);
    const std::regex numbered(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[Info\] > \[AudioProcessing\] )"
                              R"(t(\d) n(\d+) q{200})");
    std::map<int, std::map<int, int>> seen;  // thread -> line -> times
    std::uint64_t archived = 0;
    for (const auto& file : {kept.front(), logFile()}) {
        const auto text = readFile(file);
        if (file != logFile()) archived = countedCharacters(text);
        for (const auto& line : splitLines(text)) {
            std::smatch match;
            if (std::regex_match(line, match, numbered)) ++seen[std::stoi(match[1])][std::stoi(match[2])];
        }
    }
    EXPECT_GE(archived, sizeLimit);  // the archive is a whole rotated file, not a fragment
    if (oneRotation) {
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
    }
    for (const auto& [thread, lines] : seen) {
        const int first = lines.begin()->first;
        if (oneRotation) {
            EXPECT_EQ(first, 0) << "thread " << thread << " lost its first lines";
        }
        EXPECT_EQ(lines.rbegin()->first, linesPerThread - 1) << "thread " << thread << " lost its last lines";
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(linesPerThread - first)) << "thread " << thread << " has a gap";
        for (const auto& [number, times] : lines) EXPECT_EQ(times, 1) << "t" << thread << " n" << number;
    }
    EXPECT_EQ(consoleText(), "");
}

INSTANTIATE_TEST_SUITE_P(Rotations, LogRotationStress, ::testing::Values(750, 2000),
                         [](const auto& info) { return info.param < 1000 ? "One" : "Several"; });

}  // namespace
}  // namespace audrel::testing
