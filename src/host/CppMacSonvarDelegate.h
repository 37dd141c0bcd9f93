#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>

#include "audrel/MacSonvar.h"
#include "audrel/MacSonvarCpp.h"

namespace audrel {

// "warning" and "error" map to their levels, every other text to Info.
EventLevel stringToEventLevel(const std::string& level);
// "SystemAudioCapture" maps to SystemAudio, every other text to Microphone.
EventProcess stringToEventProcess(const std::string& process);

// Turns the engine's delegate calls into the C++ host's virtual calls, on the delivering thread.
// Without a C++ delegate every call is dropped.
//
// Replacing the C++ delegate waits until callbacks still running in the old one on other threads have
// returned, so that a host may destroy its delegate as soon as it is replaced or its MacSonvarCpp is
// gone. The delivery path itself takes no lock: two atomic counts per call.
class CppMacSonvarDelegate final : public MacSonvarDelegate {
public:
    CppMacSonvarDelegate() = default;
    ~CppMacSonvarDelegate() override = default;
    CppMacSonvarDelegate(const CppMacSonvarDelegate&) = delete;
    CppMacSonvarDelegate& operator=(const CppMacSonvarDelegate&) = delete;

    MacSonvarCppDelegate* cppDelegate() const { return cppDelegate_.load(); }
    // Not owned. Called from inside a callback, it does not wait for that callback (its own thread's).
    void setCppDelegate(MacSonvarCppDelegate* delegate);

    void sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) override;
    void sonvarWithDidReceiveSystemAudioData(std::span<const float> samples) override;
    void sonvarDidReceiveMessageWithMessage(const std::string& message) override;
    void sonvarDidReceiveStatusMessageWithMessage(const std::string& message) override;
    void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                          const std::string& process) override;

private:
    class Call;

    int callsOnThisThread() const;

    std::atomic<MacSonvarCppDelegate*> cppDelegate_{nullptr};
    // Callbacks in progress, on every thread.
    std::atomic<int> calls_{0};
    // Threads waiting in setCppDelegate for calls to end.
    std::atomic<int> waiters_{0};
    std::mutex mutex_;
    std::condition_variable callEnded_;
};

}  // namespace audrel
