/*
 * Provides the shared fixture for the tap capture tests. Each SetUp resets the process-wide
 * simulated machine, connects a speaker device, builds a fresh CoreAudioTapCapture and subscribes
 * the blocks recorder to its block stream. TearDown undoes these steps in reverse order. The
 * helpers turn captured log lines into level and message pairs for the source's tag, unwrap the
 * case of a thrown capture error, and push float cycles whose values encode their index.
 * Row-driven tests call TearDown and SetUp themselves between rows.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "Recorder.h"
#include "capturing/system_audio/CoreAudioTapCapture.h"
#include "platform/Platform.h"
#include "platform/sim/SimMachine.h"

namespace audrel::testing {

namespace sim = platform::sim;
using Case = CoreAudioTapCaptureError::Case;
using Line = std::pair<std::string, std::string>;  // level, message

// lines() only keeps log lines carrying this tag.
inline constexpr std::string_view kTag = "SystemAudioCapture";

// Polls `condition` until it holds or five seconds pass; only for what is announced to nobody (a log
// line written by a background restart).
inline bool eventually(const std::function<bool()>& condition) {
    // The helper busy-polls with yield against a five-second deadline and returns false once the
    // deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The simulated machine with speakers and a process-tap source; the source's log lines in order.
class TapFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The machine is process-wide, so it is reset to drop what the previous test left behind.
        machine = &sim::useSimulatedMachine();
        machine->reset();
        speakers = machine->connect(sim::SimDevice{"spk-uid", "Speakers", {}, {2}, true, false});
        source = std::make_unique<CoreAudioTapCapture>();
        subscription = source->audioBufferStream().sink([this](const SampleBlock& block) { blocks.add(block); });
    }
    void TearDown() override {
        // The subscription is cancelled before the source is destroyed, and the recorder is
        // cleared after that.
        subscription.cancel();
        source.reset();
        blocks.clear();
        // An empty sync on the main queue returns only after the work already queued there has
        // run, so listener callbacks finish before the machine is reset.
        platform::DispatchQueue::main().sync([] {});
        machine->reset();
    }

    std::vector<Line> lines() const {
        // The level is the text between the last '[' before the tag and the tag. For example, "x
        // [Warning] > [SystemAudioCapture] hi" gives {"Warning", "hi"}. Lines without the tag are
        // skipped.
        const std::string tag = "] > [" + std::string(kTag) + "] ";
        std::vector<Line> out;
        for (const auto& line : log.lines()) {
            const auto at = line.find(tag);
            if (at == std::string::npos) continue;
            const auto open = line.rfind('[', at);
            out.emplace_back(line.substr(open + 1, at - open - 1), line.substr(at + tag.size()));
        }
        return out;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& [level, message] : lines()) out.push_back(message);
        return out;
    }
    // The messages logged after the first `skip` ones.
    std::vector<std::string> messagesAfter(std::size_t skip) const {
        auto all = messages();
        // The skip is clamped to the message count, so a skip past the end returns an empty
        // vector.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
    }
    bool logged(const std::string& message) const {
        for (const auto& m : messages())
            if (m == message) return true;
        return false;
    }

    template <class F>
    static Case failureOf(F&& call) {
        try {
            call();
        } catch (const CoreAudioTapCaptureError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no CoreAudioTapCaptureError";
        return Case::unknownError;
    }

    std::size_t pushFloats(std::size_t frames, float first = 0) {
        std::vector<float> samples(frames);
        // Sample i is first + i * 1e-4. For example, with first = 1.0, index 535 holds 1.0535.
        for (std::size_t i = 0; i < frames; ++i) samples[i] = first + static_cast<float>(i) * 1e-4f;
        return machine->pushTapSamples<float>(samples);
    }

    LogCapture log;
    sim::SimMachine* machine = nullptr;
    // Tests inject property failures on this device by its object ID.
    platform::hal::ObjectID speakers = 0;
    std::unique_ptr<CoreAudioTapCapture> source;
    Recorder<SampleBlock> blocks;
    platform::Cancellable subscription;
};

}  // namespace audrel::testing
