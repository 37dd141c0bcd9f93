/*
 * Fixture and helpers shared by the logging tests. Each LoggerTest gets a unique temporary root
 * holding a logs folder and a console file. Its TestLogger writes console output to that file and
 * takes the time from a SettableClock that the test can fix or advance. The read helpers return
 * file text, lines and match counts, and countedCharacters measures text the way the log file is
 * expected to count it. logLineOf and crossLimit build lines of an exact counted length from
 * infoLineOverhead, so tests can reach or pass sizeLimit on purpose.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logging/NuvraLogger.h"

namespace audrel::testing {

namespace fs = std::filesystem;

// A logger of its own per test: console into a file, archive names from a clock the test can fix.
class TestLogger : public NuvraLogger {
  public:
    // Passes console, clock and attribute calls through to NuvraLogger; tests pass a replacement
    // FileAttributes to act like file systems without extended attributes.
    TestLogger(std::FILE* console, Clock now, FileAttributes attributes = FileAttributes::system())
        : NuvraLogger(console, std::move(now), std::move(attributes)) {}
    ~TestLogger() override = default;
};

class SettableClock {
  public:
    std::chrono::system_clock::time_point now() const {
        // The lock lets the logger read the time from another thread, as in the pipe test's async
        // setLogPath, while the test sets it.
        std::lock_guard lock(mutex_);
        return fixed_.value_or(std::chrono::system_clock::now());
    }
    void set(std::chrono::system_clock::time_point time) {
        std::lock_guard lock(mutex_);
        fixed_ = time;
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(mutex_);
        // Advancing before any set starts from the real time now.
        fixed_ = fixed_.value_or(std::chrono::system_clock::now()) + by;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::chrono::system_clock::time_point> fixed_;
};

// A moment given in local time, so that archive names are known in any time zone.
inline std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute,
                                                       int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime settle daylight saving, so localTime(2026, 3, 4, 5, 6, 7) gives archive names
    // ending 2026-03-04_050607 in any zone.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Matches do not overlap, because each search starts past the last match: "aa" occurs twice in
    // "aaaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// UTF-8 code points less line feeds: what the log file counts.
inline std::uint64_t countedCharacters(const std::string& text) {
    std::uint64_t count = 0;
    for (unsigned char c : text) {
        // Bytes of the form 10xxxxxx continue a code point and are skipped, so a three-byte
        // character counts 1 and "ab\n" counts 2.
        if ((c & 0xC0) != 0x80 && c != '\n') ++count;
    }
    return count;
}

// Length of "yyyy-MM-dd HH:mm:ss.SSS [Info] > [Executable] " in characters.
constexpr std::size_t infoLineOverhead = 23 + 10 + 13;
// 1024 × 1024 counted characters. The infoLineOverhead above is 23 for the timestamp, 10 for "
// [Info] > " and 13 for "[Executable] ", 46 in all.
constexpr std::uint64_t sizeLimit = 1048576;

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, giving each test a fresh root.
        std::string pattern = (fs::temp_directory_path() / "audrel-logging-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        logs = root / "logs";
        fs::create_directory(logs);
        consolePath = root / "console.txt";
        console = std::fopen(consolePath.c_str(), "w");
        ASSERT_NE(console, nullptr);
        // The lambda reads the fixture's clock, so set and advance take effect on the next log
        // line.
        logger = std::make_unique<TestLogger>(console, [this] { return clock.now(); });
    }

    void TearDown() override {
        // The logger is destroyed before the console FILE it writes to is closed, and before its
        // folder is removed.
        logger.reset();
        std::fclose(console);
        fs::remove_all(root);
    }

    std::string consoleText() const { return readFile(consolePath); }
    fs::path logFile() const { return logs / "mac_exe.log"; }
    std::string logText() const { return readFile(logFile()); }

    std::vector<fs::path> archives() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(logs)) {
            const auto name = entry.path().filename().string();
            // Any mac_exe_ name other than the live file counts, including files the logger leaves
            // alone.
            if (name != "mac_exe.log" && name.starts_with("mac_exe_")) found.push_back(entry.path());
        }
        return found;
    }

    void logInfo(const std::string& message) {
        logger->log(message, LogLevel::info, NuvraLog::NuvraProcess::executable);
    }

    // Logs one info line of exactly `characters` counted characters, made of `unit` repeated.
    void logLineOf(std::uint64_t characters, const std::string& unit = "x") {
        ASSERT_GE(characters, infoLineOverhead);
        std::string message;
        // Adds characters − 46 units, so logLineOf(50) logs "xxxx"; the assertion above rejects
        // lengths shorter than the fixed part of the line.
        for (std::uint64_t i = infoLineOverhead; i < characters; ++i) message += unit;
        logInfo(message);
    }

    // From a running count of `counted`, brings it to the limit less one, then over it with one more line.
    void crossLimit(std::uint64_t counted, const std::string& unit = "x") {
        logLineOf(sizeLimit - 1 - counted, unit);
        // The second line has 47 characters, so from counted the total reaches sizeLimit + 46, one
        // line past the limit.
        logLineOf(infoLineOverhead + 1);
    }

    SettableClock clock;
    fs::path root;
    fs::path logs;
    fs::path consolePath;
    std::FILE* console = nullptr;
    std::unique_ptr<TestLogger> logger;
};

}  // namespace audrel::testing
