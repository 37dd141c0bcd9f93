/*
 * A MacSonvarDelegate test double that writes every callback down as a short text line in a
 * mutex-guarded list, so tests can compare the exact order of host calls. Block callbacks first
 * run the optional onBlock hook and then record only the block's size.
 */
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audrel/MacSonvar.h"

namespace audrel::test {

// Writes each callback down as one line, e.g. "mic 2" or "event m|info|MicrophoneAudioCapture".
class RecordingDelegate : public MacSonvarDelegate {
public:
    std::function<void(std::span<const float>)> onBlock;  // runs inside the block callbacks

    void sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) override {
        block("mic", samples);
    }
    void sonvarWithDidReceiveSystemAudioData(std::span<const float> samples) override {
        block("system", samples);
    }
    void sonvarDidReceiveMessageWithMessage(const std::string& message) override { record("devices " + message); }
    void sonvarDidReceiveStatusMessageWithMessage(const std::string& message) override {
        record("status " + message);
    }
    void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                          const std::string& process) override {
        record("event " + message + "|" + level + "|" + process);
    }

    // Returns a copy, so the caller can read it while other threads keep recording.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void block(const std::string& name, std::span<const float> samples) {
        // The hook runs before the call is recorded and outside the lock, so it may reset the
        // delegate's owner or block without deadlocking record.
        if (onBlock) onBlock(samples);
        // Only the length is kept, so an empty block records as e.g. "system 0".
        record(name + " " + std::to_string(samples.size()));
    }
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace audrel::test
