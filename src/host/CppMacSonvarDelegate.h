#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
// Without a C++ delegate every call is dropped. What a host callback throws is logged and goes no
// further.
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
    // Not owned. Called from inside callbacks, it waits for none of them (its own thread's), nor for
    // callbacks that are themselves inside this call on other threads.
    void setCppDelegate(MacSonvarCppDelegate* delegate);

    void sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) override;
    void sonvarWithDidReceiveSystemAudioData(std::span<const float> samples) override;
    void sonvarDidReceiveMessageWithMessage(const std::string& message) override;
    void sonvarDidReceiveStatusMessageWithMessage(const std::string& message) override;
    void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                          const std::string& process) override;

private:
    class Call;

    // Adds `change` to counts_ and wakes the waiters.
    void changeCounts(std::int64_t change);
    static constexpr std::int64_t kOneCall = 1;
    static constexpr std::int64_t kOneParked = std::int64_t{1} << 32;

    std::atomic<MacSonvarCppDelegate*> cppDelegate_{nullptr};
    // Callbacks in progress on every thread (low 32 bits), and how many of them are parked: their
    // thread waits inside setCppDelegate (high 32 bits). One word, so a waiter reads both at once.
    std::atomic<std::uint64_t> counts_{0};
    // Threads waiting in setCppDelegate for calls to end.
    std::atomic<int> waiters_{0};
    std::mutex mutex_;
    std::condition_variable callEnded_;
};

}  // namespace audrel
