#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"

namespace audrel::testing {

// A delegate that only counts, so that long runs do not grow the test's own memory.
class CountingDelegate final : public MacSonvarDelegate {
  public:
    void sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) override { count(mic, samples); }
    void sonvarWithDidReceiveSystemAudioData(std::span<const float> samples) override { count(system, samples); }
    void sonvarDidReceiveMessageWithMessage(const std::string&) override { ++messages; }
    void sonvarDidReceiveStatusMessageWithMessage(const std::string&) override { ++messages; }
    void sonvarDidReceiveEventWithMessage(const std::string&, const std::string&, const std::string&) override {
        ++events;
    }

    std::atomic<std::size_t> mic{0};
    std::atomic<std::size_t> system{0};
    std::atomic<std::size_t> messages{0};
    std::atomic<std::size_t> events{0};
    std::atomic<std::size_t> badBlocks{0};

  private:
    void count(std::atomic<std::size_t>& counter, std::span<const float> samples) {
        if (samples.size() != 512) ++badBlocks;
        ++counter;
    }
};

// Counts calls of each completion handed to the engine; each must be called at most once.
class CompletionLedger {
  public:
    // A completion that records its calls under `id`.
    std::function<void(bool)> completion(std::size_t id) {
        return [self = shared(), id](bool) { self->called(id); };
    }
    std::size_t issue() {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back(0);
        return state_->calls.size() - 1;
    }
    std::size_t calls(std::size_t id) const {
        std::lock_guard lock(state_->mutex);
        return state_->calls[id];
    }
    std::size_t doubled() const {
        std::lock_guard lock(state_->mutex);
        return state_->doubled;
    }
    // Completions called more than once.
    std::vector<std::size_t> doubledIds() const {
        std::lock_guard lock(state_->mutex);
        std::vector<std::size_t> ids;
        for (std::size_t id = 0; id < state_->calls.size(); ++id)
            if (state_->calls[id] > 1) ids.push_back(id);
        return ids;
    }
    std::size_t called() const {
        std::lock_guard lock(state_->mutex);
        return state_->total;
    }
    // Waits until `ids` have all been called at least once.
    bool waitForAll(const std::vector<std::size_t>& ids, std::chrono::seconds patience) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, patience, [&] {
            for (const auto id : ids)
                if (state_->calls[id] == 0) return false;
            return true;
        });
    }

  private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::size_t> calls;
        std::size_t doubled = 0;
        std::size_t total = 0;
        void called(std::size_t id) {
            std::lock_guard lock(mutex);
            if (++calls[id] == 2) ++doubled;
            ++total;
            changed.notify_all();
        }
    };
    std::shared_ptr<State> shared() const { return state_; }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Counts the calls of the completions it hands out, without growing with them.
class AnswerCounter {
  public:
    std::function<void(bool)> completion() const {
        return [state = state_](bool) {
            std::lock_guard lock(state->mutex);
            ++state->answered;
            state->changed.notify_all();
        };
    }
    std::size_t answered() const {
        std::lock_guard lock(state_->mutex);
        return state_->answered;
    }
    // Waits until `count` calls in all have come.
    bool waitFor(std::size_t count, std::chrono::seconds patience) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, patience, [&] { return state_->answered >= count; });
    }

  private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::size_t answered = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs `body(t)` for t in [0, threads) on host threads of their own, which all begin together, and
// returns once every one has ended.
template <class Body>
void onHostThreads(int threads, Body body) {
    std::latch ready(threads);
    std::vector<std::thread> hosts;
    for (int t = 0; t < threads; ++t) {
        hosts.emplace_back([&, t] {
            ready.arrive_and_wait();
            body(t);
        });
    }
    for (auto& host : hosts) host.join();
}

// Installs `delegate` on all five of the engine's writers.
inline void installOnWriters(Sonvar& engine, const std::shared_ptr<MacSonvarDelegate>& delegate) {
    for (BridgeWriter* writer : {&engine.audioStreamer(), &engine.microphoneStreamer(), &engine.deviceListWriter(),
                                 &engine.statusWriter(), &engine.eventWriter()})
        writer->setDelegate(delegate);
}

}  // namespace audrel::testing
