/*
 * Sets up the process logger. A front end drops records below info and passes the rest to a back
 * end, which fans them out to destinations. A console destination is added at construction, and
 * setLogPath installs a log-file destination. Messages get a "[process] " prefix before the front
 * end's check. The shared instance also receives platform warnings. setConsoleLogLevel changes
 * only the console sink's own level, so the file keeps its level.
 */
#include "logging/NuvraLogger.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "logging/BackendLogger.h"
#include "logging/ConsoleSink.h"
#include "logging/LineFormatter.h"
#include "logging/LogFileSink.h"
#include "platform/core/Warnings.h"
#include "platform/system/DocumentsDirectory.h"

namespace audrel {
namespace {

struct Constants {
    static constexpr const char* logName = "mac_exe.log";
    // 1 MiB. LogFileSink compares this limit with the characters it has written, not with bytes.
    static constexpr std::uint64_t fileSizeLimitInBytes = 1048576;
};

BackendLevel backendLevel(LogLevel level) {
    switch (level) {
        case LogLevel::trace:
            return BackendLevel::verbose;
        case LogLevel::debug:
            return BackendLevel::debug;
        case LogLevel::info:
            return BackendLevel::info;
        case LogLevel::notice:
            return BackendLevel::notice;
        case LogLevel::warning:
            return BackendLevel::warning;
        case LogLevel::error:
            return BackendLevel::error;
        case LogLevel::critical:
            return BackendLevel::severe;
    }
    // Any value matched by no case maps to severe.
    return BackendLevel::severe;
}

BackendLevel consoleLevel(std::optional<NuvraLog::LogType> type, std::optional<bool> all) {
    // `all` set to true overrides `type` and gives debug. No type gives none, which lets nothing
    // through. For example, (warning, false) gives warning.
    if (all.value_or(false)) return BackendLevel::debug;
    if (!type) return BackendLevel::none;
    switch (*type) {
        case NuvraLog::LogType::info:
            return BackendLevel::info;
        case NuvraLog::LogType::warning:
            return BackendLevel::warning;
        case NuvraLog::LogType::error:
            return BackendLevel::error;
    }
    return BackendLevel::none;
}

// The front end: drops records below its threshold and hands the rest to the back end.
class FrontEndLogger {
  public:
    explicit FrontEndLogger(const BackendLogger& backend) : backend_(backend) {}

    void log(LogLevel level, std::string_view message) const {
        // Relies on LogLevel's enumerator order: any level ordered before info is dropped here,
        // whatever the destinations' own levels are.
        if (level < threshold_) return;
        backend_.log(backendLevel(level), message);
    }

  private:
    static constexpr LogLevel threshold_ = LogLevel::info;
    const BackendLogger& backend_;
};

}  // namespace

struct NuvraLogger::Impl {
    Impl(std::FILE* console, Clock now, FileAttributes attributes)
        : console(console), now(std::move(now)), attributes(std::move(attributes)) {}

    std::FILE* const console;
    const Clock now;
    const FileAttributes attributes;
    BackendLogger backendLogger;
    // Empty until the constructor has added the console, and log() returns early while it is
    // empty.
    std::optional<FrontEndLogger> logger;
    // One folder change at a time.
    std::mutex logPathMutex;
};

NuvraLogger& NuvraLogger::shared() {
    // Never destroyed: threads may still log while the process exits.
    static NuvraLogger* const instance = [] {
        auto* logger = new NuvraLogger(stdout, [] { return std::chrono::system_clock::now(); });
        // Platform warnings become warning-level lines tagged Executable.
        platform::setWarningSink([logger](const std::string& text) {
            logger->log(text, LogLevel::warning, NuvraLog::NuvraProcess::executable);
        });
        return logger;
    }();
    return *instance;
}

NuvraLogger::NuvraLogger(std::FILE* console, Clock now, FileAttributes attributes)
    : impl_(std::make_unique<Impl>(console, std::move(now), std::move(attributes))) {
    // The front end is created only after the console destination is in the list.
    setupFileLogging();
    impl_->logger.emplace(impl_->backendLogger);
}

NuvraLogger::~NuvraLogger() = default;

void NuvraLogger::setupFileLogging() {
    auto console = std::make_shared<ConsoleSink>(impl_->console);
    configureDestination(*console);
    // Starts at debug; setConsoleLogLevel changes it later.
    console->set_level(toSpdlog(BackendLevel::debug));
    // The console's identifier is empty, while the file uses "mac_exe.log", so replace never
    // removes the console.
    impl_->backendLogger.add("", std::move(console));
}

void NuvraLogger::configureDestination(spdlog::sinks::sink& destination) {
    destination.set_formatter(makeLineFormatter());
}

std::optional<std::filesystem::path> NuvraLogger::getDocumentsDirectory() {
    return platform::documentsDirectory();
}

void NuvraLogger::log(std::string_view message, LogLevel type, NuvraLog::NuvraProcess process) {
    if (!impl_->logger) return;
    fmt::memory_buffer text;
    // For example, audioProcessing with "ready" gives "[AudioProcessing] ready".
    fmt::format_to(std::back_inserter(text), "[{}] {}", NuvraLog::rawValue(process), message);
    impl_->logger->log(type, std::string_view(text.data(), text.size()));
}

void NuvraLogger::setConsoleLogLevel(std::optional<NuvraLog::LogType> type, std::optional<bool> all) {
    for (const auto& destination : impl_->backendLogger.destinations()) {
        // Only the first console destination in the list is changed.
        if (std::dynamic_pointer_cast<ConsoleSink>(destination.sink)) {
            destination.sink->set_level(toSpdlog(consoleLevel(type, all)));
            return;
        }
    }
}

void NuvraLogger::setLogPath(std::optional<std::string> path) {
    std::filesystem::path folder;
    if (path) {
        folder = *path;
    } else if (auto documents = getDocumentsDirectory()) {
        folder = *documents;
    } else {
        return;  // No folder to log to: file logging stays as it is.
    }
    // Serialises folder changes. Records keep flowing to the current destinations while the new
    // file is set up.
    std::lock_guard lock(impl_->logPathMutex);
    auto destination = std::make_shared<LogFileSink>(
        folder / Constants::logName, Constants::fileSizeLimitInBytes, impl_->now, impl_->console, impl_->attributes);
    configureDestination(*destination);
    // replace runs inside attach under the new sink's lock. The old file destination is swapped
    // out, and no record reaches the new one before its file is open.
    destination->attach(impl_->backendLogger,
                        [&] { impl_->backendLogger.replace(Constants::logName, destination); });
}

}  // namespace audrel
