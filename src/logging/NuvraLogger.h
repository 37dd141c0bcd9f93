#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/FileAttributes.h"
#include "logging/NuvraLog.h"

namespace spdlog::sinks {
class sink;
}

namespace audrel {

// Front-end levels. Trace and debug never reach a destination.
enum class LogLevel : std::uint8_t { trace, debug, info, notice, warning, error, critical };

// The library's one logger: every line goes to standard output (subject to the console threshold) and,
// once the host has named a folder, to the size-rotated "mac_exe.log" there. Safe to use from any thread.
class NuvraLogger {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static NuvraLogger& shared();

    // Writes "[<process>] <message>" at `type`.
    virtual void log(std::string_view message, LogLevel type, NuvraLog::NuvraProcess process);

    // `all` true: everything from info up; otherwise by `type`, nothing when `type` is absent.
    void setConsoleLogLevel(std::optional<NuvraLog::LogType> type, std::optional<bool> all = std::nullopt);
    // Moves file logging to "mac_exe.log" in `path` (the Documents folder when absent). Failures are
    // logged, never reported to the caller.
    void setLogPath(std::optional<std::string> path);

    NuvraLogger(const NuvraLogger&) = delete;
    NuvraLogger& operator=(const NuvraLogger&) = delete;

  protected:
    // `console` receives the console lines; `now` names archives; `attributes` marks them. shared() uses
    // stdout, the system clock and the system's attributes.
    NuvraLogger(std::FILE* console, Clock now, FileAttributes attributes = FileAttributes::system());
    virtual ~NuvraLogger();

  private:
    struct Impl;

    void setupFileLogging();
    static void configureDestination(spdlog::sinks::sink& destination);
    static std::optional<std::filesystem::path> getDocumentsDirectory();

    std::unique_ptr<Impl> impl_;
};

}  // namespace audrel
