#pragma once

#if __cplusplus < 202002L
#error "audrel/MacSonvar.h needs C++20 (std::span); audrel/MacSonvarCpp.h needs only C++17"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audrel/Export.h"

// The host's receiver of everything the library sends apart from start and stop completions.
// The library holds it weakly (std::weak_ptr) and keeps it alive only for the duration of each call;
// the host owns it. Every callback runs on the thread that delivers it, with no lock of the library
// held, and callbacks of different kinds can run at the same time: the implementation must be safe
// for that. The sample span and the strings are valid only during the call; copy what you keep.
class AUDREL_EXPORT MacSonvarDelegate {
public:
    virtual ~MacSonvarDelegate() = default;

    // One microphone block (512 samples at 48000 Hz mono in normal operation), on the microphone's
    // sample queue. Return quickly: the next block waits for this call.
    virtual void sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) = 0;
    // One system-audio block, on the queue of the system-audio source in use. Return quickly: the next
    // block waits for this call.
    virtual void sonvarWithDidReceiveSystemAudioData(std::span<const float> samples) = 0;
    // The device-list JSON, on the thread that asked for it, before that request returns. Return
    // quickly.
    virtual void sonvarDidReceiveMessageWithMessage(const std::string& message) = 0;
    // The status JSON, on the thread that asked for it, before that request returns. Return quickly.
    virtual void sonvarDidReceiveStatusMessageWithMessage(const std::string& message) = 0;
    // A capture event: its message, its level ("info", "warning" or "error") and its process
    // ("SystemAudioCapture" or "MicrophoneAudioCapture"), on the thread that raised it. Return quickly.
    virtual void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                                  const std::string& process) = 0;
};

// Which road a start request takes for system audio.
enum class SystemAudioCaptureMethod : std::int64_t {
    CoreAudioTap = 0,   // process taps when the system offers them, else the screen-capture road
    ScreenCapture = 1,  // the screen-capture road
};

// Exactly 0 and 1; nothing for any other value.
constexpr std::optional<SystemAudioCaptureMethod> systemAudioCaptureMethod(std::int64_t rawValue) {
    if (rawValue == 0) return SystemAudioCaptureMethod::CoreAudioTap;
    if (rawValue == 1) return SystemAudioCaptureMethod::ScreenCapture;
    return std::nullopt;
}

// The host interface beneath MacSonvarCpp, for hosts that implement MacSonvarDelegate themselves.
// Every command runs on the caller's thread and hands the work to the one engine of the process, made
// on first use; all facades drive that engine, and the delegate installed last, through any of them,
// receives every callback.
class AUDREL_EXPORT MacSonvar {
public:
    // Touches no engine.
    MacSonvar();
    // Stops nothing and leaves the installed delegate in place; it stays held weakly by the engine.
    ~MacSonvar();
    MacSonvar(const MacSonvar&) = delete;
    MacSonvar& operator=(const MacSonvar&) = delete;

    // The delegate, or null once the host's object is gone.
    std::shared_ptr<MacSonvarDelegate> delegate() const;
    // Held weakly; installed on the engine for every output, replacing whatever any facade installed.
    // Writing null (or an expired pointer) drops every later output.
    void setDelegate(std::weak_ptr<MacSonvarDelegate> delegate);

    // `systemAudioCaptureMethod` 0 takes process taps where the system offers them; 1 and every other
    // value take the screen-capture road. The completion is called once, on the library's main-queue
    // thread, at the first microphone block (true when the microphone runs), or never when the
    // microphone does not deliver; an empty completion is not called. Return quickly from it.
    void startCapture(std::int64_t systemAudioCaptureMethod, std::function<void(bool)> completionHandler);
    // The completion is called once, on a background thread of the library. Return quickly from it.
    void stopCapture(std::function<void(bool)> completionHandler);
    // Answered through sonvarDidReceiveMessageWithMessage before this returns.
    void getDevices();
    // Answered through sonvarDidReceiveStatusMessageWithMessage before this returns.
    void getStatus();
    // The folder for the log file "mac_exe.log".
    void setLogPath(const std::string& path);
    // The user of the crash-and-error reports; no e-mail leaves the user without one.
    void setupSentryUser(const std::string& userId, const std::optional<std::string>& email);
    // Exactly "none", "all", "info", "warning" or "error"; any other text changes nothing.
    void setConsoleLogLevel(const std::string& level);

private:
    mutable std::mutex mutex_;
    std::weak_ptr<MacSonvarDelegate> delegate_;
};
