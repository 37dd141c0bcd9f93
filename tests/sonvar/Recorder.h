/*
 * Records what the engine hands its host so tests can check what arrived, how often, in which
 * order and on which dispatch queue. Timeline keeps entries and the labels of the queues that
 * delivered them in two vectors under one mutex, and wakes every waiter after each append.
 * RecordingDelegate turns each MacSonvarDelegate callback into one prefixed entry tagged with the
 * current queue label, and counts audio blocks whose size is not 512. EventListener gives empty
 * bodies to the audio, device and status callbacks.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audrel/MacSonvar.h"
#include "platform/core/DispatchQueue.h"

namespace audrel::testing {

// Upper bound for every Timeline::waitFor; once it passes, the wait returns false instead of
// blocking the test.
inline constexpr std::chrono::seconds kPatience{5};

// What reached the host, in arrival order, as short texts: "mic", "system", "completion:true",
// "stop:false", "event:<level>:<process>:<message>", "devices:<json>", "status:<json>".
class Timeline {
  public:
    // Entry and label are pushed under one lock, so index i means the same arrival in both
    // vectors; threadsOf depends on that pairing.
    void append(std::string entry, std::string thread = {}) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
            threads_.push_back(std::move(thread));
        }
        // Notified after the lock is released, so a woken waiter does not block again on the
        // mutex; each waiter rechecks its own predicate.
        changed_.notify_all();
    }
    // Returns a copy, so callers can scan it while callbacks keep appending on other queues.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Matches whole strings only, so "event:info:…" and "event:error:…" with the same message
    // count apart; returns 0 for an entry never seen.
    std::size_t count(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
    }
    // Labels of the queues that delivered `entry`.
    std::vector<std::string> threadsOf(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i] == entry) result.push_back(threads_[i]);
        return result;
    }
    // Tests use the index as a starting point for scanning later entries, e.g. everything after
    // "stop:true".
    std::optional<std::size_t> firstIndexOf(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        const auto it = std::find(entries_.begin(), entries_.end(), entry);
        if (it == entries_.end()) return std::nullopt;
        return static_cast<std::size_t>(it - entries_.begin());
    }
    // Waits until `entry` has arrived `times` times in all.
    bool waitFor(const std::string& entry, std::size_t times = 1) const {
        std::unique_lock lock(mutex_);
        // Counts every matching entry since construction, not since the call, so callers pass
        // "count before + expected new", e.g. waitFor("mic", 3 + 20).
        return changed_.wait_for(lock, kPatience, [&] {
            return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= times;
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> entries_;
    std::vector<std::string> threads_;
};

// Empty when the caller is not running on a DispatchQueue, so entries appended from plain threads
// carry an empty label.
inline std::string currentQueueLabel() {
    const auto* queue = platform::DispatchQueue::current();
    return queue ? queue->label() : std::string();
}

// The host's delegate: writes every callback into a timeline.
class RecordingDelegate final : public MacSonvarDelegate {
  public:
    explicit RecordingDelegate(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

    void sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) override {
        record("mic", samples);
    }
    void sonvarWithDidReceiveSystemAudioData(std::span<const float> samples) override {
        record("system", samples);
    }
    void sonvarDidReceiveMessageWithMessage(const std::string& message) override {
        timeline_->append("devices:" + message, currentQueueLabel());
    }
    void sonvarDidReceiveStatusMessageWithMessage(const std::string& message) override {
        timeline_->append("status:" + message, currentQueueLabel());
    }
    void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                          const std::string& process) override {
        timeline_->append("event:" + level + ":" + process + ":" + message, currentQueueLabel());
    }

    std::size_t blockSizeErrors() const { return blockSizeErrors_; }

  private:
    // A block of any other length still reaches the timeline; only the counter records it.
    void record(const char* what, std::span<const float> samples) {
        if (samples.size() != 512) ++blockSizeErrors_;
        timeline_->append(what, currentQueueLabel());
    }

    const std::shared_ptr<Timeline> timeline_;
    // Atomic because the microphone and system audio callbacks can run on different queues at
    // once.
    std::atomic<std::size_t> blockSizeErrors_{0};
};

// A host that only listens to events: a test's own delegate derives from it.
class EventListener : public MacSonvarDelegate {
  public:
    void sonvarWithDidReceiveMicrophoneData(std::span<const float>) override {}
    void sonvarWithDidReceiveSystemAudioData(std::span<const float>) override {}
    void sonvarDidReceiveMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveStatusMessageWithMessage(const std::string&) override {}
};

}  // namespace audrel::testing
