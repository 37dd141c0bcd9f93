#include "audrel/MacSonvar.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "bridge/BridgeWriter.h"
#include "host/SystemAudioSourceChoice.h"
#include "platform/Platform.h"
#include "platform/core/Executor.h"
#include "sonvar/Sonvar.h"

namespace {

// No exception leaves a public call: what escapes the engine is logged once, with the command's name.
template <class Work>
void guarded(const char* command, Work&& work) noexcept {
    try {
        work();
    } catch (...) {
        audrel::logCaughtException({command, " failed: "});
    }
}

// Why the platform cannot be made (a bad setting), or nothing when it can.
std::optional<std::string> platformFailure() {
    try {
        (void)audrel::platform::backend();
        return std::nullopt;
    } catch (const std::exception& error) {
        return error.what();
    }
}

// A start under a bad setting tells the host why on a thread of the library, never on the caller's: a
// host may hold around its commands the lock its onEvent takes. One sequence keeps those events one at
// a time and in order. It needs no platform, which is what is missing.
audrel::platform::TaskSequence& badSettingEvents() {
    // Never destroyed: its work may still run while the process exits.
    static auto* const sequence = new audrel::platform::TaskSequence();
    return *sequence;
}

// The host's completion, called at most once; what it throws stops here.
std::function<void(bool)> shielded(std::function<void(bool)> completion, const char* name) {
    return [completion = std::move(completion), name](bool result) {
        if (!completion) return;
        try {
            completion(result);
        } catch (...) {
            audrel::logHostCallbackThrow(name);
        }
    };
}

}  // namespace

MacSonvar::MacSonvar() = default;

MacSonvar::~MacSonvar() = default;

std::shared_ptr<MacSonvarDelegate> MacSonvar::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void MacSonvar::setDelegate(std::weak_ptr<MacSonvarDelegate> delegate) {
    {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    guarded("setDelegate", [&] {
        auto& engine = audrel::Sonvar::instance();
        // The delegate is read again for each writer: the host's object may go at any moment.
        for (audrel::BridgeWriter* writer : {&engine.microphoneStreamer(), &engine.audioStreamer(),
                                             &engine.deviceListWriter(), &engine.statusWriter(), &engine.eventWriter()}) {
            std::lock_guard lock(mutex_);
            writer->setDelegate(delegate_);
        }
    });
}

void MacSonvar::startCapture(std::int64_t systemAudioCaptureMethod, std::function<void(bool)> completionHandler) {
    guarded("startCapture", [&] {
        auto& engine = audrel::Sonvar::instance();
        if (const auto failure = platformFailure()) {
            // The engine logged why when it came up: the start fails as one whose microphone does not
            // start (no completion), and the host hears why.
            badSettingEvents().post([&writer = engine.eventWriter(), text = *failure] {
                guarded("startCapture", [&] { writer.sendEvent(text, "error", "MicrophoneAudioCapture"); });
            });
            return;
        }
        engine.startCapture(audrel::makeSystemAudioCapture(systemAudioCaptureMethod),
                            shielded(std::move(completionHandler), "startCapture completion"));
    });
}

void MacSonvar::stopCapture(std::function<void(bool)> completionHandler) {
    guarded("stopCapture", [&] {
        auto& engine = audrel::Sonvar::instance();
        auto completion = shielded(std::move(completionHandler), "stopCapture completion");
        if (platformFailure()) {
            // Behind the failure events of the starts before it, as no event said before a stop comes
            // after its completion.
            completion = [completion = std::move(completion)](bool stopped) {
                badSettingEvents().post([completion, stopped] { completion(stopped); });
            };
        }
        engine.stopCapture(std::move(completion));
    });
}

void MacSonvar::getDevices() {
    guarded("getDevices", [] {
        auto& engine = audrel::Sonvar::instance();
        try {
            engine.sendDeviceList();
        } catch (const std::exception&) {
            engine.deviceListWriter().sendMessage("[]");
            // A platform that cannot be made has no devices, and the engine logged why when it came up;
            // any other failure is logged here.
            if (!platformFailure()) throw;
        }
    });
}

void MacSonvar::getStatus() {
    guarded("getStatus", [] { audrel::Sonvar::instance().sendStatus(); });
}

void MacSonvar::setLogPath(const std::string& path) {
    guarded("setLogPath", [&] { audrel::Sonvar::instance().setLogPath(path); });
}

void MacSonvar::setupSentryUser(const std::string& userId, const std::optional<std::string>& email) {
    guarded("setupSentryUser", [&] { audrel::Sonvar::instance().setupSentryUser(userId, email); });
}

void MacSonvar::setConsoleLogLevel(const std::string& level) {
    // An unknown text must not bring the engine into being.
    const auto parsed = audrel::Sonvar::consoleLogLevel(level);
    if (!parsed) return;
    guarded("setConsoleLogLevel", [&] {
        // Before the engine is made: what its making logs keeps to the level too.
        audrel::Sonvar::applyConsoleLogLevel(*parsed);
        audrel::Sonvar::instance().setConsoleLogLevel(*parsed);
    });
}
