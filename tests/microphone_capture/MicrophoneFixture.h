/*
 * Shared fixture for the microphone capture tests. It resets the process-wide simulated machine so
 * that "mic-a" ("Mic A") is the default input, builds a capture source on demand, and subscribes
 * to its event and audio-block streams. Each event is recorded together with the label of the
 * dispatch queue it arrived on, or "background" if there is none. Helpers wait on and count these
 * recordings, push samples into a device, and list the events a successful start sends, in order.
 * TearDown stops a running source and drains the main queue before it cancels subscriptions,
 * destroys the source and resets the machine.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Recorder.h"
#include "microphone_capture/MicrophoneAudioCapture.h"
#include "platform/sim/SimMachine.h"

namespace mic_test {

using namespace audrel;
using namespace audrel::platform;

inline const std::string kBackground = "background";

// Threads that have no current dispatch queue are labelled with kBackground, which the tests
// compare against for events sent on a caller's own thread.
inline std::string currentThreadName() {
    const DispatchQueue* queue = DispatchQueue::current();
    return queue ? queue->label() : kBackground;
}

// Runs an empty block synchronously on the main queue, so the call returns only after every block
// queued there before it has run.
inline void drainMain() { DispatchQueue::main().sync([] {}); }

struct Seen {
    std::string message;
    NuvraAudioEventLevel level;
    std::optional<std::string> key;
    std::string thread;
};

// Every microphone the tests connect uses these same field values, unlike the camera device that
// one test builds on its own.
inline sim::SimDevice mic(std::string uid, std::string name) {
    return sim::SimDevice{std::move(uid), std::move(name), {1}, {}, true, false};
}

// A simulated machine with microphone "mic-a" ("Mic A") as the default input, and a source made on demand.
class MicrophoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine = &sim::useSimulatedMachine();
        machine->reset();
        machine->connect(mic("mic-a", "Mic A"));
        drainMain();  // the connection notice goes to nobody
    }

    void TearDown() override {
        // stopCapturing can throw, and any exception is swallowed so that teardown still cancels
        // subscriptions and resets the machine.
        if (source && source->isRunning()) {
            try {
                source->stopCapturing();
            } catch (...) {
            }
        }
        // Main-queue deliveries that are already queued run here, while the sinks and the
        // recorders they reach through this are still alive.
        drainMain();
        subscriptions.clear();
        source.reset();
        machine->reset();
    }

    MicrophoneAudioCapture& make() {
        // make replaces any earlier source and adds its subscriptions to the ones already held;
        // the permission test calls it once per status.
        source = std::make_unique<MicrophoneAudioCapture>();
        subscribe();
        return *source;
    }

    void subscribe() {
        subscriptions.push_back(source->eventStream().sink([this](const NuvraAudioEvent& e) {
            events.add(Seen{e.message, e.level, e.key, currentThreadName()});
        }));
        subscriptions.push_back(source->audioBufferStream().sink([this](const SampleBlock& block) {
            blockThreads.add(currentThreadName());
            blocks.add(block);
        }));
    }

    // Counts recorded events with exactly this message, so times = 2 waits until the second
    // occurrence.
    bool waitForEvent(const std::string& message, std::size_t times = 1) {
        return events.waitUntil([&](const auto& seen) {
            return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
                       return s.message == message;
                   })) >= times;
        });
    }
    bool waitForBlocks(std::size_t count) {
        return blocks.waitUntil([&](const auto& seen) { return seen.size() >= count; });
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : events.values()) out.push_back(e.message);
        return out;
    }
    // The messages sent on one thread, in order.
    std::vector<std::string> messagesOn(const std::string& thread) const {
        std::vector<std::string> out;
        for (const auto& e : events.values())
            if (e.thread == thread) out.push_back(e.message);
        return out;
    }
    std::size_t count(const std::string& message) const {
        const auto all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }

    // How many buffer descriptions were sent.
    std::size_t descriptions() const {
        // rfind with position 0 tests only for the prefix at the start, so a message counts as a
        // buffer description only when it begins with that text.
        const auto all = events.values();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [](const Seen& s) { return s.message.rfind("    Buffer info:", 0) == 0; }));
    }

    std::size_t push(std::string_view uid, std::vector<float> samples, bool evenIfStopped = false) {
        // Pushes mono interleaved floats. Tests read the result as the number of running sessions
        // that took the samples: 1 while capture reads the device, 0 otherwise. evenIfStopped
        // delivers the samples after a stop as well.
        return machine->pushSamples<float>(uid, samples, 1, true, evenIfStopped);
    }

    // Consecutive values let a block show which samples it holds: ramp(3, 5) is {5, 6, 7}.
    static std::vector<float> ramp(std::size_t n, float from = 1) {
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = from + static_cast<float>(i);
        return out;
    }

    // These are the six events a successful start sends on the calling thread, before the
    // main-queue "Started" notice.
    static std::vector<std::string> startEvents(const std::string& uid) {
        return {"Starting microphone capture",
                "Setting a new capture device with identifier: " + uid,
                "Creating a new capture device input",
                "Removing existing capture device inputs",
                "Adding newly created capture device as session input",
                "Adding audio output to microphone capture sessions"};
    }

    sim::SimMachine* machine = nullptr;
    std::unique_ptr<MicrophoneAudioCapture> source;
    std::vector<Cancellable> subscriptions;
    Recorder<Seen> events;
    Recorder<SampleBlock> blocks;
    Recorder<std::string> blockThreads;
};

}  // namespace mic_test
