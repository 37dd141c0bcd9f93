#include "host/CppMacSonvarDelegate.h"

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
    const CppMacSonvarDelegate* adapter;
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
        adapter_.calls_.fetch_add(1);
        innermostCall = &frame_;
    }
    ~Call() {
        innermostCall = frame_.outer;
        adapter_.calls_.fetch_sub(1);
        if (adapter_.waiters_.load() > 0) {
            std::lock_guard lock(adapter_.mutex_);
            adapter_.callEnded_.notify_all();
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    MacSonvarCppDelegate* delegate() const { return adapter_.cppDelegate_.load(); }

private:
    CppMacSonvarDelegate& adapter_;
    CallFrame frame_;
};

int CppMacSonvarDelegate::callsOnThisThread() const {
    int count = 0;
    for (const CallFrame* frame = innermostCall; frame != nullptr; frame = frame->outer)
        if (frame->adapter == this) ++count;
    return count;
}

void CppMacSonvarDelegate::setCppDelegate(MacSonvarCppDelegate* delegate) {
    cppDelegate_.store(delegate);
    const int own = callsOnThisThread();
    waiters_.fetch_add(1);
    {
        std::unique_lock lock(mutex_);
        callEnded_.wait(lock, [&] { return calls_.load() <= own; });
    }
    waiters_.fetch_sub(1);
}

void CppMacSonvarDelegate::sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) {
    const Call call(*this);
    if (auto* host = call.delegate()) host->onMicrophoneData(samples.data(), samples.size());
}

void CppMacSonvarDelegate::sonvarWithDidReceiveSystemAudioData(std::span<const float> samples) {
    const Call call(*this);
    if (auto* host = call.delegate()) host->onSystemAudioData(samples.data(), samples.size());
}

void CppMacSonvarDelegate::sonvarDidReceiveMessageWithMessage(const std::string& message) {
    const Call call(*this);
    if (auto* host = call.delegate()) host->onMessage(message);
}

void CppMacSonvarDelegate::sonvarDidReceiveStatusMessageWithMessage(const std::string& message) {
    const Call call(*this);
    if (auto* host = call.delegate()) host->onStatusMessage(message);
}

void CppMacSonvarDelegate::sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                                            const std::string& process) {
    const Call call(*this);
    if (auto* host = call.delegate())
        host->onEvent(message, stringToEventLevel(level), stringToEventProcess(process));
}

}  // namespace audrel
