#pragma once

#include <span>
#include <string>

// The host's receiver of everything the library sends apart from start and stop completions.
// The library holds it weakly (std::weak_ptr) and keeps it alive only for the duration of each call;
// the host owns it. Every callback runs on the thread that delivers it, with no lock of the library
// held, and callbacks of different kinds can run at the same time: the implementation must be safe
// for that. The sample span and the strings are valid only during the call; copy what you keep.
class MacSonvarDelegate {
public:
    virtual ~MacSonvarDelegate() = default;

    // One microphone block (512 samples at 48000 Hz mono in normal operation), on the microphone's
    // sample queue. Return quickly: the next block waits for this call.
    virtual void sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) = 0;
    // One system-audio block, on the queue of the system-audio source in use. Return quickly.
    virtual void sonvarWithDidReceiveSystemAudioData(std::span<const float> samples) = 0;
    // The device-list JSON, on the thread that asked for it, before that request returns.
    virtual void sonvarDidReceiveMessageWithMessage(const std::string& message) = 0;
    // The status JSON, on the thread that asked for it, before that request returns.
    virtual void sonvarDidReceiveStatusMessageWithMessage(const std::string& message) = 0;
    // A capture event: its message, its level ("info", "warning" or "error") and its process
    // ("SystemAudioCapture" or "MicrophoneAudioCapture"), on the thread that raised it.
    virtual void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                                  const std::string& process) = 0;
};
