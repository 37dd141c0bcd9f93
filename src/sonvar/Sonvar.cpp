#include "sonvar/Sonvar.h"

#include <array>
#include <utility>

#include "bridge/AudioLogger.h"
#include "microphone_capture/MicrophoneAudioCapture.h"
#include "platform/reporting/ReportingClient.h"

#ifndef AUDREL_BUILD_REPORTING_DSN
#define AUDREL_BUILD_REPORTING_DSN ""
#endif

namespace audrel {

namespace {

constexpr std::array<std::string_view, 5> kConsoleLogLevelTexts = {"none", "all", "info", "warning", "error"};

// A value outside the enumeration (a cast from any number) acts as none, as at the host interface,
// so that nothing out of range is kept to index the texts with later.
Sonvar::ConsoleLogLevel knownConsoleLogLevel(Sonvar::ConsoleLogLevel level) {
    return static_cast<std::size_t>(level) < kConsoleLogLevelTexts.size() ? level
                                                                          : Sonvar::ConsoleLogLevel::none;
}

}  // namespace

std::string_view Sonvar::rawValue(ConsoleLogLevel level) {
    return kConsoleLogLevelTexts[static_cast<std::size_t>(level)];
}

std::optional<Sonvar::ConsoleLogLevel> Sonvar::consoleLogLevel(std::string_view raw) {
    for (std::size_t i = 0; i < kConsoleLogLevelTexts.size(); ++i)
        if (kConsoleLogLevelTexts[i] == raw) return static_cast<ConsoleLogLevel>(i);
    return std::nullopt;
}

const std::string& Sonvar::Constants::sentryDSN() {
    static const std::string dsn = platform::configuredReportingDsn(AUDREL_BUILD_REPORTING_DSN);
    return dsn;
}

Sonvar& Sonvar::instance() {
    // Never destroyed: capture threads and background tasks may still use the engine at process exit.
    // Its owner stays reachable through this pointer, so a leak checker sees it as kept, not lost.
    static const std::shared_ptr<Sonvar>* const owner = new std::shared_ptr<Sonvar>(new Sonvar());
    return **owner;
}

std::shared_ptr<Sonvar> Sonvar::makeForTesting(TestHooks hooks) {
    return std::shared_ptr<Sonvar>(new Sonvar(std::move(hooks)));
}

Sonvar::Sonvar(TestHooks hooks)
    : audioStreamer_(std::make_shared<BridgeWriter>(BridgeWriterType::systemAudio)),
      microphoneStreamer_(std::make_shared<BridgeWriter>(BridgeWriterType::microphone)),
      deviceListWriter_(std::make_shared<BridgeWriter>(BridgeWriterType::devices)),
      statusWriter_(std::make_shared<BridgeWriter>(BridgeWriterType::status)),
      eventWriter_(std::make_shared<BridgeWriter>(BridgeWriterType::event)),
      testHooks_(std::move(hooks)) {
    // The log first: from here on the platform's own warnings (an audio server out of reach) go to it.
    auto& logger = NuvraLogger::shared();
    try {
        audioCaptureSources_.push_back(std::make_shared<MicrophoneAudioCapture>());
    } catch (const std::exception& error) {
        // The platform cannot be made (a bad setting names no backend, or holds a value it does not
        // know): the engine stays without sources, so every request still answers and every start fails
        // as one whose microphone does not start; the status tells why on both channels.
        state_.systemAudioCaptureState.update(std::nullopt, true, error.what());
        state_.microphoneCaptureState.update(std::nullopt, true, error.what());
        logger.log(error.what(), LogLevel::error, NuvraLog::NuvraProcess::executable);
    }
    setupSentry();
}

Sonvar::~Sonvar() {
    std::map<std::string, platform::Cancellable> handles;
    {
        std::lock_guard lock(mutex_);
        handles.swap(cancellables_);
    }
    // Releasing the handles cancels every subscription.
}

void Sonvar::startSampleLogging() const {
    AudioLogger::shared()->startAudioLogging();
    if (testHooks_.sampleLoggingStarted) testHooks_.sampleLoggingStarted();
}

void Sonvar::stopSampleLogging() const {
    AudioLogger::shared()->stopAudioLogging();
    if (testHooks_.sampleLoggingStopped) testHooks_.sampleLoggingStopped();
}

void Sonvar::setupSentry() {
    platform::ReportingClient::shared().start(
        [](platform::ReportingOptions& options) { options.dsn = Constants::sentryDSN(); });
}

void Sonvar::setupSentryUser(std::string userId, std::optional<std::string> email) {
    platform::ReportingClient::shared().setUser(platform::ReportingUser{std::move(userId), std::move(email)});
}

std::optional<std::string> Sonvar::logPath() const {
    std::lock_guard lock(configurationMutex_);
    return logPath_;
}

void Sonvar::setLogPath(std::optional<std::string> path) {
    std::lock_guard lock(configurationMutex_);
    logPath_ = std::move(path);
    NuvraLogger::shared().setLogPath(logPath_);
    NuvraLogger::shared().log("Integrated Mac Sonvar v" + std::string(Constants::version) +
                                  " (Build Date: " + std::string(Constants::buildDate) + ")",
                              LogLevel::info, NuvraLog::NuvraProcess::executable);
}

Sonvar::ConsoleLogLevel Sonvar::consoleLogLevel() const {
    std::lock_guard lock(configurationMutex_);
    return consoleLogLevel_;
}

void Sonvar::setConsoleLogLevel(ConsoleLogLevel level) {
    level = knownConsoleLogLevel(level);
    std::lock_guard lock(configurationMutex_);
    consoleLogLevel_ = level;
    applyConsoleLogLevel(level);
}

void Sonvar::applyConsoleLogLevel(ConsoleLogLevel level) {
    level = knownConsoleLogLevel(level);
    switch (level) {
        case ConsoleLogLevel::none:
            NuvraLogger::shared().setConsoleLogLevel(std::nullopt, std::nullopt);
            break;
        case ConsoleLogLevel::all:
            NuvraLogger::shared().setConsoleLogLevel(std::nullopt, true);
            break;
        case ConsoleLogLevel::info:
        case ConsoleLogLevel::warning:
        case ConsoleLogLevel::error:
            NuvraLogger::shared().setConsoleLogLevel(NuvraLog::logType(rawValue(level)), std::nullopt);
            break;
    }
}

}  // namespace audrel
