#include "host/CppMacSonvarDelegate.h"

#include "bridge/BridgeWriter.h"

namespace audrel {

EventLevel stringToEventLevel(const std::string& level) {
    if (level == "warning") return EventLevel::Warning;
    if (level == "error") return EventLevel::Error;
    return EventLevel::Info;
}

EventProcess stringToEventProcess(const std::string& process) {
    return process == "SystemAudioCapture" ? EventProcess::SystemAudio : EventProcess::Microphone;
}

namespace {

// The adapters whose callbacks the current thread is inside, innermost first, so that a host that
// replaces its delegate from within a callback does not wait for itself.
struct CallFrame {
    CppMacSonvarDelegate* adapter;
    CallFrame* outer;
};
thread_local CallFrame* innermostCall = nullptr;

}  // namespace

// Counts one callback in progress for the length of a scope. The count rises before the delegate is
// read (both sequentially consistent), so a replacement that stored a new delegate either sees this
// call in the count or this call sees the new delegate.
class CppMacSonvarDelegate::Call {
public:
    explicit Call(CppMacSonvarDelegate& adapter) : adapter_(adapter), frame_{&adapter, innermostCall} {
        adapter_.counts_.fetch_add(kOneCall);
        innermostCall = &frame_;
    }
    ~Call() {
        innermostCall = frame_.outer;
        adapter_.changeCounts(-kOneCall);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    MacSonvarCppDelegate* delegate() const { return adapter_.cppDelegate_.load(); }

private:
    CppMacSonvarDelegate& adapter_;
    CallFrame frame_;
};

void CppMacSonvarDelegate::changeCounts(std::int64_t change) {
    counts_.fetch_add(static_cast<std::uint64_t>(change));
    if (waiters_.load() > 0) {
        std::lock_guard lock(mutex_);
        callEnded_.notify_all();
    }
}

void CppMacSonvarDelegate::setCppDelegate(MacSonvarCppDelegate* delegate) {
    cppDelegate_.store(delegate);
    // Called from inside callbacks (of any adapter), this thread parks them while it waits: it waits
    // for no parked callback, its own included, and no other thread that waits from inside a callback
    // waits for them, so two callbacks replacing delegates on two threads at once never wait for each
    // other. A caller outside every callback still waits for all of them.
    const bool insideCallback = innermostCall != nullptr;
    for (CallFrame* frame = innermostCall; frame != nullptr; frame = frame->outer) frame->adapter->changeCounts(kOneParked);
    waiters_.fetch_add(1);
    {
        std::unique_lock lock(mutex_);
        callEnded_.wait(lock, [&] {
            // One load: both counts from the same moment.
            const std::uint64_t counts = counts_.load();
            const std::uint64_t running = counts & 0xffffffffU;
            return insideCallback ? running == counts >> 32 : running == 0;
        });
    }
    waiters_.fetch_sub(1);
    for (CallFrame* frame = innermostCall; frame != nullptr; frame = frame->outer) frame->adapter->changeCounts(-kOneParked);
}

// What the host's callback throws stops here, logged with the callback's name.
#define AUDREL_HOST_CALL(callback, ...)         \
    do {                                        \
        const Call call(*this);                 \
        if (auto* host = call.delegate()) {     \
            try {                               \
                host->callback(__VA_ARGS__);    \
            } catch (...) {                     \
                logHostCallbackThrow(#callback); \
            }                                   \
        }                                       \
    } while (false)

void CppMacSonvarDelegate::sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) {
    AUDREL_HOST_CALL(onMicrophoneData, samples.data(), samples.size());
}

void CppMacSonvarDelegate::sonvarWithDidReceiveSystemAudioData(std::span<const float> samples) {
    AUDREL_HOST_CALL(onSystemAudioData, samples.data(), samples.size());
}

void CppMacSonvarDelegate::sonvarDidReceiveMessageWithMessage(const std::string& message) {
    AUDREL_HOST_CALL(onMessage, message);
}

void CppMacSonvarDelegate::sonvarDidReceiveStatusMessageWithMessage(const std::string& message) {
    AUDREL_HOST_CALL(onStatusMessage, message);
}

void CppMacSonvarDelegate::sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                                            const std::string& process) {
    AUDREL_HOST_CALL(onEvent, message, stringToEventLevel(level), stringToEventProcess(process));
}

#undef AUDREL_HOST_CALL

}  // namespace audrel
