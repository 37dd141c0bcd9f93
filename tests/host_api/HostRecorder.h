/*
 * Test host for the C++ interface: each delegate callback appends what it received to its own
 * Recorder, and a retire flag counts callbacks that arrive after the host has declared itself
 * gone. statusEventually polls getStatus until a fresh answer meets a condition, since status
 * changes are never pushed to the host. Completion hands the library a callback that writes into a
 * shared Recorder<bool>, so the test can wait for the result with a timeout.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Recorder.h"
#include "audrel/MacSonvarCpp.h"

namespace audrel::host_api {

struct Event {
    std::string message;
    EventLevel level;
    EventProcess process;
};

// A host delegate that records everything it is given. After `retire()` any further callback counts
// as one that reached a host that is gone.
class HostRecorder : public MacSonvarCppDelegate {
public:
    void onMicrophoneData(const float* samples, size_t count) override {
        if (retired_.load()) ++afterRetirement;
        microphoneBlockSizes.add(count);
        // Only the last sample of each block is kept; an empty block is recorded by its size alone
        // and never indexes samples[-1].
        if (count > 0) lastMicrophoneSample.store(samples[count - 1]);
    }
    void onSystemAudioData(const float* samples, size_t count) override {
        if (retired_.load()) ++afterRetirement;
        systemAudioBlockSizes.add(count);
        if (count > 0) lastSystemAudioSample.store(samples[count - 1]);
    }
    void onMessage(const std::string& message) override {
        if (retired_.load()) ++afterRetirement;
        deviceLists.add(message);
    }
    void onStatusMessage(const std::string& message) override {
        if (retired_.load()) ++afterRetirement;
        statuses.add(message);
    }
    void onEvent(const std::string& message, EventLevel level, EventProcess process) override {
        if (retired_.load()) ++afterRetirement;
        events.add({message, level, process});
    }

    void retire() { retired_.store(true); }

    // Counts the recorded callbacks of all five kinds; the last samples and afterRetirement are
    // left out.
    std::size_t callbackCount() const {
        return microphoneBlockSizes.size() + systemAudioBlockSizes.size() + deviceLists.size() + statuses.size() +
               events.size();
    }

    Recorder<std::size_t> microphoneBlockSizes;
    Recorder<std::size_t> systemAudioBlockSizes;
    Recorder<std::string> deviceLists;
    Recorder<std::string> statuses;
    Recorder<Event> events;
    std::atomic<float> lastMicrophoneSample{0};
    std::atomic<float> lastSystemAudioSample{0};
    std::atomic<int> afterRetirement{0};

private:
    std::atomic<bool> retired_{false};
};

// Status changes are never pushed: asks again until the answer satisfies `done` or patience runs out.
template <class Done>
bool statusEventually(MacSonvarCpp& sonvar, HostRecorder& host, Done done,
                      std::chrono::milliseconds patience = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        // The size is taken before asking, so only an answer produced by this call is tested, not
        // an older one.
        const auto before = host.statuses.size();
        sonvar.getStatus();
        const auto answers = host.statuses.values();
        if (answers.size() > before && done(answers.back())) return true;
        std::this_thread::yield();
    }
    return false;
}

// Waits for a completion handed to the library.
class Completion {
public:
    std::function<void(bool)> callback() {
        // The lambda copies the shared pointer, so the recorder stays alive as long as any copy of
        // the callback, even after the Completion is gone.
        return [results = results_](bool value) { results->add(value); };
    }
    bool wait() { return results_->waitForCount(1, std::chrono::milliseconds(10000)); }
    std::vector<bool> values() const { return results_->values(); }

private:
    std::shared_ptr<Recorder<bool>> results_ = std::make_shared<Recorder<bool>>();
};

}  // namespace audrel::host_api
