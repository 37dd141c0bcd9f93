#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audrel/Export.h"

// The C++ host interface of libaudrel.so (C++17 is enough for this header).
//
// A host creates a MacSonvarCpp, installs a MacSonvarCppDelegate and sends commands. Every command
// returns on the caller's thread without waiting for capture; results come back through the completions
// and the delegate. All MacSonvarCpp objects of a process drive one engine: the delegate installed last,
// through any of them, receives every callback.
//
// Failures: no call throws, and every failure reaches the log. An error event (onEvent) comes for a bad
// setting, for the microphone's access refused at start, for a system-audio start that fails
// ("Failure in system audio capture: <errorMessage>", EventProcess::SystemAudio) and for a channel that
// goes down while capturing; each also shows in the status (errorMessage, see onStatusMessage). Every
// other failure to start or stop a channel shows in the status and the log only. An event sent while a
// start fails reaches the host once the status holds that failure, so a getStatus() from onEvent shows
// it ("accessDenied"), also when that start was asked for from onEvent of an earlier failure.
// An audio server that cannot be reached sends no error event: each start sends only the info event
// every start begins with, "Starting microphone capture" (EventLevel::Info, EventProcess::Microphone).
// The log gets one warning, "Cannot connect to the audio server at <address>: <error>", getDevices
// answers "[]", and a start fails with "noDevicesFound" in the status, as on a machine without a
// microphone; the log tells the two apart.
// A callback or completion of the host that throws is caught, logged once and ignored.
//
// Waits: only on an audio server that is running but does not answer (one that is not running answers at
// once). The first command of the process (construction is none) connects to it: up to 5 s. getDevices
// while no server is connected: up to 2 s. setDelegate and the destructor wait only for callbacks that are
// running on other threads.
//
// Starting: the microphone is the audio server's default source (input), and capture moves with it when
// the default changes. It starts first; system audio starts at its first block. A machine
// without a microphone therefore gets no system audio, and the completion is never called; the status
// then reads
//   {"microphoneCaptureState":{"errorMessage":"noDevicesFound","hasError":true,"status":"idle"},
//    "systemAudioCaptureState":{"errorMessage":"","hasError":false,"status":"idle"}}
// A stopCapture made before the first microphone block ends that start: its completion is never called,
// also when it is made from inside that block's onMicrophoneData. A microphone lost after its first block,
// before the completion, leaves the start to be answered when it comes back (never, if it does not: the
// error event and the status tell why). A system-audio start that failed is tried again each time the
// microphone starts again by itself (after the server's return or a new default input).
// A stop does not empty the microphone's 512-sample cutter: up to 511 samples captured just before a stop
// open the first microphone block after the next start.
//
// System audio on Linux is what the default output (the audio server's default sink) plays, recorded from
// its monitor; no application is left out and no picture is read. CoreAudioTap records the monitor in the
// sink's own format and converts it to 48000 Hz mono in the library. ScreenCapture has the server
// deliver 48000 Hz in the sink's own channels and averages them to mono as CoreAudioTap does. Both move
// to the new default output when the default changes.
//
// If the audio server goes away during capture, each channel sends one error event naming the cause and
// its status turns idle with that error; when the server answers again, both channels start again by
// themselves (their status back to running at their first block), unless stopCapture came in between.
// This holds too when the server goes away while system audio is starting: that start's failure is its
// error event.
//
// Console: the library's log lines (info, warning and error) go to standard output until
// setConsoleLogLevel is called; the log file of setLogPath gets every line regardless. A level set by the
// process's first call holds from that call on, for the lines the library's start-up writes too.
//
// Threads: commands may be called from any thread, several at once, on one MacSonvarCpp or on several;
// only the destructor must not overlap another call on the same object. Every command may be called from
// inside any callback or completion. Do not wait there for a stop's completion: the stop waits for the
// callbacks under way, so that wait never ends.
//
// Ending: before main returns, call stopCapture and wait for its completion, then destroy the
// MacSonvarCpp, then the delegate. A process that ends while capturing ends capture with it: the library
// keeps running on its own threads until the exit, which tears nothing of it down, and the audio server
// drops its streams; a callback then may still be running while main's objects are destroyed.
//
// Texts to match on: the status's errorMessage values listed at onStatusMessage, and an error event's
// text up to its first ": " ("Runtime error during microphone audio capture", "System audio capture
// stopped", "Failure in system audio capture", "Access to microphone has not been granted by the user").
// Info and warning events and the rest of an error's text (causes, call stacks) are for people and the
// log, and may change.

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

    // One microphone block: always 512 mono float samples at 48000 Hz, nominally within [-1, 1] (the
    // library does not clip; a CoreAudioTap block resampled from another rate can overshoot a little).
    // On the microphone's sample thread. Return quickly: the next block waits for this call.
    // A channel's sample thread makes one call at a time, in order, but is not always the same OS thread
    // (with ScreenCapture it changes every few seconds): keep no thread-local state for it.
    virtual void onMicrophoneData(const float* /*samples*/, size_t /*count*/) {}
    // One system-audio block, on the sample thread of the system-audio source in use. Return quickly:
    // the next block waits for this call.
    virtual void onSystemAudioData(const float* /*samples*/, size_t /*count*/) {}
    // The device-list JSON, on the thread that called getDevices, before getDevices returns: the audio
    // inputs (monitors of outputs left out), e.g.
    //   [{"deviceId":"audrel_mic","deviceName":"Virtual Mic","isDefaultDevice":true},
    //    {"deviceId":"audrel_mic2","deviceName":"Virtual Mic 2","isDefaultDevice":false}]
    // deviceId is the server's name of the source; [] when there is none or no server answers. Return
    // quickly.
    virtual void onMessage(const std::string& /*message*/) {}
    // The status JSON, on the thread that called getStatus, before getStatus returns, e.g. while both
    // channels capture:
    //   {"microphoneCaptureState":{"errorMessage":"","hasError":false,"status":"running"},
    //    "systemAudioCaptureState":{"errorMessage":"","hasError":false,"status":"running"}}
    // status is "running" or "idle"; errorMessage is the text of the channel's last failure when hasError
    // is true, else empty:
    //   the microphone did not start: "accessDenied", "noDevicesFound", "audioInputNotInitialized",
    //     "invalidInput" or "invalidOutput";
    //   system audio did not start, through a process tap: "Failed to create global audio tap", "Failed
    //     to read audio data from tap", "Failed to create aggregate device", "Failed to create device I/O
    //     proc" or "Failed to start audio device"; on the screen-capture road: "Access to screen capture
    //     has not been granted by the user", "Could not set available content", "No displays found or
    //     available on the current mac device" or "Failed to start capturing system audio";
    //   a channel that went down while capturing: the first line of its error event, "Runtime error
    //     during microphone audio capture: <cause>" or "System audio capture stopped: <cause>";
    //   a bad setting (an AUDREL_ variable with a value it does not know): its text, which names the
    //     variable and its choices, on both channels from the first command of the process on, before
    //     any start (each start then also sends it as an error event);
    //   any other failure to start or stop: its own text, on both channels.
    // Return quickly.
    virtual void onStatusMessage(const std::string& /*message*/) {}
    // A capture event. The events of one source come one call at a time, in the order it raised them
    // (the microphone's and system audio's may come at the same time, on two threads),
    // on a thread of the library: the source's own (a sample or background thread), except for events
    // raised while a start of that source is under way, which wait until the start has returned and
    // the status shows its outcome and then come on that start's background thread, and for an event
    // raised while an earlier one of the same source is still being handed over, which then comes on the
    // thread handing that one over, after it. A bad setting's event comes on a background thread, not on
    // the thread of the startCapture it answers. After a stopCapture's completion, no event raised before
    // that stop comes. A text may span several lines: the microphone's run-time error is followed by
    // the call stack, one frame a line. Return quickly.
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
    // main-queue thread, with true at the first microphone block of the capture this start runs (a late
    // block of an earlier, stopped capture does not count). When the microphone never delivers it is not
    // called (the status tells why). An empty completion is not called, nor when a stopCapture comes
    // before the first block. Return quickly from it.
    void startCapture(SystemAudioCaptureMethodCpp method, std::function<void(bool)> completion);
    // Stops both channels. The completion is called once, on a background thread of the library:
    // true when a source stopped. Return quickly from it.
    void stopCapture(std::function<void(bool)> completion);
    // Answered through onMessage, before this returns.
    void getDevices();
    // Answered through onStatusMessage, before this returns.
    void getStatus();
    // The folder for the log file "mac_exe.log": the bytes up to the first NUL, as UTF-8; a path
    // that is not valid UTF-8 changes nothing. A folder that does not exist is not created: the console
    // gets "Attempt to open log file for writing failed: No such file or directory", and the lines go to
    // no file, not even that of an earlier call; call again once the folder exists.
    void setLogPath(const std::string& path);
    // The user of the crash-and-error reports. An identifier that is not valid UTF-8 changes nothing;
    // an e-mail address that is not valid UTF-8 is sent as empty.
    void setSentryUser(const std::string& userId, const std::string& email);
    // What the console shows from now on (before the first call: every line); values outside the
    // enumeration act as None.
    void setConsoleLogLevel(ConsoleLogLevel level);

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};
