/*
 * Carries each kind of capture output to the host's delegate on the caller's thread. Each writer
 * is fixed to one kind at construction; stream, sendMessage and sendEvent return at once for kinds
 * they do not carry. The delegate and the sample logger are read under one mutex, copied out, and
 * called only after the lock is released, so a slow or reentrant host callback never blocks
 * setDelegate or setLogger. Whatever a delegate callback throws is caught and logged through
 * logCaughtException.
 */
#include "bridge/BridgeWriter.h"

#include <exception>
#include <utility>

#include "logging/NuvraLogger.h"

namespace audrel {

// The bare rethrow inside needs an exception in flight; called with none, the language ends the
// process instead.
void logCaughtException(std::initializer_list<std::string_view> lead) noexcept {
    try {
        // Kept as the message when the caught object is not a std::exception, since the catch-all
        // below leaves it unchanged.
        std::string what = "an exception that is not a std::exception";
        try {
            throw;
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        std::string line;
        // For example, {"The host's ", "x", " threw: "} and a what() of "boom" give "The host's x
        // threw: boom".
        for (const auto part : lead) line += part;
        NuvraLogger::shared().log(line + what, LogLevel::error, NuvraLog::NuvraProcess::executable);
    } catch (...) {
        // Logging itself failed (out of memory): nothing is left to tell.
    }
}

void logHostCallbackThrow(std::string_view callback) noexcept {
    logCaughtException({"The host's ", callback, " threw: "});
}

// Every writer starts out recording blocks for the process-wide sample logger; setLogger may
// replace it or set it to null to stop recording.
BridgeWriter::BridgeWriter(BridgeWriterType type) : type_(type), logger_(AudioLogger::shared()) {}

std::shared_ptr<MacSonvarDelegate> BridgeWriter::delegate() const {
    std::lock_guard guard(mutex_);
    // Null when the host's object has expired, so each caller must check before use.
    return delegate_.lock();
}

void BridgeWriter::setDelegate(std::weak_ptr<MacSonvarDelegate> delegate) {
    std::lock_guard guard(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<AudioLogger> BridgeWriter::logger() const {
    std::lock_guard guard(mutex_);
    return logger_;
}

void BridgeWriter::setLogger(std::shared_ptr<AudioLogger> logger) {
    std::lock_guard guard(mutex_);
    logger_ = std::move(logger);
}

void BridgeWriter::stream(std::span<const float> block) {
    // Device-list, status and event writers ignore blocks.
    if (type_ != BridgeWriterType::microphone && type_ != BridgeWriterType::systemAudio) return;
    std::shared_ptr<MacSonvarDelegate> host;
    std::shared_ptr<AudioLogger> sampleLogger;
    {
        // One lock for both, and the delegate locked under the lock that replaces it: a delegate replaced
        // and released meanwhile cannot make this block miss its successor.
        std::lock_guard guard(mutex_);
        host = delegate_.lock();
        sampleLogger = logger_;
    }
    // Without a live delegate the block is dropped and not recorded for the sample logger either.
    if (!host) return;
    if (type_ == BridgeWriterType::microphone) {
        try {
            host->sonvarWithDidReceiveMicrophoneData(block);
        } catch (...) {
            logHostCallbackThrow("sonvarWithDidReceiveMicrophoneData");
        }
        // Recorded even when the callback threw, because the catch above lets execution continue.
        if (sampleLogger) sampleLogger->updateMicrophoneData(block);
    } else {
        try {
            host->sonvarWithDidReceiveSystemAudioData(block);
        } catch (...) {
            logHostCallbackThrow("sonvarWithDidReceiveSystemAudioData");
        }
        if (sampleLogger) sampleLogger->updateSystemAudioData(block);
    }
}

void BridgeWriter::sendMessage(const std::string& message) {
    if (type_ != BridgeWriterType::devices && type_ != BridgeWriterType::status) return;
    // Goes through delegate(), which takes the mutex itself, so no lock is held across the call
    // out.
    const auto host = delegate();
    if (!host) return;
    const bool devices = type_ == BridgeWriterType::devices;
    try {
        if (devices) {
            host->sonvarDidReceiveMessageWithMessage(message);
        } else {
            host->sonvarDidReceiveStatusMessageWithMessage(message);
        }
    } catch (...) {
        logHostCallbackThrow(devices ? "sonvarDidReceiveMessageWithMessage" : "sonvarDidReceiveStatusMessageWithMessage");
    }
}

void BridgeWriter::sendEvent(const std::string& message, const std::string& level, const std::string& process) {
    if (type_ != BridgeWriterType::event) return;
    const auto host = delegate();
    if (!host) return;
    try {
        host->sonvarDidReceiveEventWithMessage(message, level, process);
    } catch (...) {
        logHostCallbackThrow("sonvarDidReceiveEventWithMessage");
    }
}

}  // namespace audrel
