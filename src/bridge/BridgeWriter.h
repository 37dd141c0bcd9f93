#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "audrel/MacSonvar.h"
#include "bridge/AudioLogger.h"

namespace audrel {

// Called inside a catch block: logs what was caught once at error level, after the pieces of `lead`.
// Never throws.
void logCaughtException(std::initializer_list<std::string_view> lead) noexcept;
// The same for what a host callback threw, naming the callback; the caller goes on.
void logHostCallbackThrow(std::string_view callback) noexcept;

// Which output a writer carries to the host.
enum class BridgeWriterType { microphone, systemAudio, devices, status, event };

// Carries one kind of output to the host's delegate, on the calling thread. Without a delegate
// (never installed, or the host's object gone) output is dropped, not queued. Calls a writer type
// does not carry do nothing. Every operation may be called from any thread. What the delegate throws
// stops here (logged), so a throwing host never ends a capture thread or the process.
class BridgeWriter {
public:
    explicit BridgeWriter(BridgeWriterType type);
    BridgeWriter(const BridgeWriter&) = delete;
    BridgeWriter& operator=(const BridgeWriter&) = delete;

    BridgeWriterType type() const { return type_; }

    // The delegate, or null once the host's object is gone.
    std::shared_ptr<MacSonvarDelegate> delegate() const;
    // Held weakly: the writer never keeps the host's object alive beyond a call in progress.
    void setDelegate(std::weak_ptr<MacSonvarDelegate> delegate);

    std::shared_ptr<AudioLogger> logger() const;
    void setLogger(std::shared_ptr<AudioLogger> logger);

    // Block writers: one call to the delegate with the block as it is, then the block is recorded
    // for the sample logger (only when it reached a delegate).
    void stream(std::span<const float> block);
    // Device-list and status writers.
    void sendMessage(const std::string& message);
    // Event writer.
    void sendEvent(const std::string& message, const std::string& level, const std::string& process);

private:
    const BridgeWriterType type_;
    mutable std::mutex mutex_;  // a block takes it once, briefly, and never across a call out
    std::weak_ptr<MacSonvarDelegate> delegate_;
    std::shared_ptr<AudioLogger> logger_;
};

}  // namespace audrel
