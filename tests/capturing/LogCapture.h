#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "logging/NuvraLogger.h"

namespace audrel::testing {

// Points the process's logger at a fresh folder and reads back the lines written to its log file.
class LogCapture {
  public:
    LogCapture() {
        static std::atomic<int> counter{0};
        folder_ = std::filesystem::temp_directory_path() /
                  ("audrel-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A folder of an earlier process with the same number may be left (a late line can recreate the
        // file after that process removed it): its lines are not ours.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        NuvraLogger::shared().setLogPath(folder_.string());
    }
    ~LogCapture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::ifstream file(folder_ / "mac_exe.log");
        for (std::string line; std::getline(file, line);) result.push_back(line);
        return result;
    }

    // Lines that end with "[<level>] > [<process>] <message>", as the logger writes a record.
    std::size_t count(std::string_view level, std::string_view process, std::string_view message) const {
        const std::string tail =
            "[" + std::string(level) + "] > [" + std::string(process) + "] " + std::string(message);
        std::size_t n = 0;
        for (const auto& line : lines())
            if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                ++n;
        return n;
    }

    // Lines written by `process` at any level.
    std::size_t countFrom(std::string_view process) const {
        const std::string tag = "] > [" + std::string(process) + "] ";
        std::size_t n = 0;
        for (const auto& line : lines())
            if (line.find(tag) != std::string::npos) ++n;
        return n;
    }

  private:
    std::filesystem::path folder_;
};

}  // namespace audrel::testing
