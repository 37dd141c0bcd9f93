#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audrel/Export.h"

// The C++ host interface of libaudrel.so.
//
// A host creates a MacSonvarCpp, installs a MacSonvarCppDelegate and sends commands. Every command
// returns on the caller's thread without waiting for capture; results come back through the completions
// and the delegate. An audio server that accepts the connection but does not answer makes calls wait:
// the first call of the process up to 5 s, getDevices up to 2 s.
// All MacSonvarCpp objects of a process drive one engine: the delegate installed last, through any of
// them, receives every callback.

enum class SystemAudioCaptureMethodCpp : std::int32_t {
    CoreAudioTap = 0,   // process taps where the system offers them, else the screen-capture road
    ScreenCapture = 1,  // the screen-capture road
};

enum class ConsoleLogLevel : std::int32_t { None = 0, All = 1, Info = 2, Warning = 3, Error = 4 };

enum class EventLevel : std::int32_t { Info = 0, Warning = 1, Error = 2 };

enum class EventProcess : std::int32_t { SystemAudio = 0, Microphone = 1 };

// Derive from this and override what you need; every default does nothing.
//
// Threads: each callback runs on the thread that delivers it, and callbacks of different kinds can run
// at the same time on different threads, so the implementation must be safe for that. Every callback
// must return quickly: it holds up the stream or the request that delivers it. Do not call setDelegate
// or destroy the MacSonvarCpp from a thread that holds a lock which your callbacks take: both wait for
// callbacks running on other threads to return.
// The sample pointer and the strings are valid only during the call; copy what you keep.
// What a callback or a completion throws is caught where it returns into the library and logged once with
// the callback's name; capture goes on (a stop still stops everything).
class AUDREL_EXPORT MacSonvarCppDelegate {
public:
    virtual ~MacSonvarCppDelegate() {}

    // One microphone block (512 mono float samples at 48000 Hz in normal operation), on the
    // microphone's sample thread. Return quickly: the next block waits for this call.
    virtual void onMicrophoneData(const float* /*samples*/, size_t /*count*/) {}
    // One system-audio block, on the sample thread of the system-audio source in use. Return quickly:
    // the next block waits for this call.
    virtual void onSystemAudioData(const float* /*samples*/, size_t /*count*/) {}
    // The device-list JSON, on the thread that called getDevices, before getDevices returns. Return
    // quickly.
    virtual void onMessage(const std::string& /*message*/) {}
    // The status JSON, on the thread that called getStatus, before getStatus returns. Return quickly.
    virtual void onStatusMessage(const std::string& /*message*/) {}
    // A capture event, on the thread of the source that raised it (a sample or background thread of
    // the library). Return quickly.
    virtual void onEvent(const std::string& /*message*/, EventLevel /*level*/, EventProcess /*process*/) {}
};

class AUDREL_EXPORT MacSonvarCpp {
public:
    MacSonvarCpp();
    // Stops nothing: capture goes on, and later callbacks are dropped. Returns once no callback of
    // this object is still running on another thread. A completion handed over earlier is still
    // called when its time comes.
    ~MacSonvarCpp();
    MacSonvarCpp(const MacSonvarCpp&) = delete;
    MacSonvarCpp& operator=(const MacSonvarCpp&) = delete;

    // Installs the host's delegate (not owned; null drops every callback). Returns once no callback
    // into the previous delegate is still running on another thread; called from inside a callback, it
    // does not wait for callbacks that are themselves inside setDelegate. Keep the delegate alive until
    // it is replaced or this object is destroyed.
    void setDelegate(MacSonvarCppDelegate* delegate);
    // Starts the microphone and the system audio. The completion is called once, on the library's
    // main-queue thread, when the first microphone block arrives: true when the microphone runs. When
    // the microphone never delivers it is not called (the status tells why). An empty completion is
    // not called. Return quickly from it.
    void startCapture(SystemAudioCaptureMethodCpp method, std::function<void(bool)> completion);
    // Stops both channels. The completion is called once, on a background thread of the library:
    // true when a source stopped. Return quickly from it.
    void stopCapture(std::function<void(bool)> completion);
    // Answered through onMessage, before this returns.
    void getDevices();
    // Answered through onStatusMessage, before this returns.
    void getStatus();
    // The folder for the log file "mac_exe.log": the bytes up to the first NUL, as UTF-8; a path
    // that is not valid UTF-8 changes nothing.
    void setLogPath(const std::string& path);
    // The user of the crash-and-error reports. An identifier that is not valid UTF-8 changes nothing;
    // an e-mail address that is not valid UTF-8 is sent as empty.
    void setSentryUser(const std::string& userId, const std::string& email);
    // What the console shows; values outside the enumeration act as None.
    void setConsoleLogLevel(ConsoleLogLevel level);

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};
