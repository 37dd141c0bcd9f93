#include "audrel/MacSonvar.h"

#include <utility>

#include "host/SystemAudioSourceChoice.h"
#include "sonvar/Sonvar.h"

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
    auto& engine = audrel::Sonvar::instance();
    // The delegate is read again for each writer: the host's object may go at any moment.
    for (audrel::BridgeWriter* writer : {&engine.microphoneStreamer(), &engine.audioStreamer(),
                                         &engine.deviceListWriter(), &engine.statusWriter(), &engine.eventWriter()}) {
        std::lock_guard lock(mutex_);
        writer->setDelegate(delegate_);
    }
}

void MacSonvar::startCapture(std::int64_t systemAudioCaptureMethod, std::function<void(bool)> completionHandler) {
    auto& engine = audrel::Sonvar::instance();
    engine.startCapture(audrel::makeSystemAudioCapture(systemAudioCaptureMethod),
                        [completion = std::move(completionHandler)](bool started) {
                            if (completion) completion(started);
                        });
}

void MacSonvar::stopCapture(std::function<void(bool)> completionHandler) {
    audrel::Sonvar::instance().stopCapture([completion = std::move(completionHandler)](bool stopped) {
        if (completion) completion(stopped);
    });
}

void MacSonvar::getDevices() { audrel::Sonvar::instance().sendDeviceList(); }

void MacSonvar::getStatus() { audrel::Sonvar::instance().sendStatus(); }

void MacSonvar::setLogPath(const std::string& path) { audrel::Sonvar::instance().setLogPath(path); }

void MacSonvar::setupSentryUser(const std::string& userId, const std::optional<std::string>& email) {
    audrel::Sonvar::instance().setupSentryUser(userId, email);
}

void MacSonvar::setConsoleLogLevel(const std::string& level) {
    // An unknown text must not bring the engine into being.
    const auto parsed = audrel::Sonvar::consoleLogLevel(level);
    if (!parsed) return;
    audrel::Sonvar::instance().setConsoleLogLevel(*parsed);
}
