/*
 * Runs a screen-capture system audio source against a simulated machine and screen, and collects
 * what the source produces so tests can check it. SetUp resets the machine, starts the shared
 * reporting client and subscribes to the processing event stream for buffer descriptions. make()
 * then builds the source and feeds its blocks and event messages into recorders. Log lines are
 * parsed out of the captured log by tag, and waitForLine polls them. TearDown stops a running
 * source, cancels subscriptions, drops the source and resets the machine in that order.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "Recorder.h"
#include "audio_processing/AudioProcessing.h"
#include "capturing/system_audio/SCKAudioCapture.h"
#include "platform/reporting/ReportingClient.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimScreen.h"
#include "platform/sim/SimSystem.h"

namespace sck_test {

using namespace audrel;
using namespace audrel::platform;
using Sck = SystemAudioCaptureError::Case;

// lines() keeps only captured log lines that contain this tag between "] > [" and "] ".
inline constexpr std::string_view kTag = "SystemAudioCapture";

struct LogLine {
    std::string level;
    std::string message;
    // Defaulted equality lets tests compare whole vectors of lines with EXPECT_EQ, and the
    // operator below prints them when a comparison fails.
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "[" << line.level << "] " << line.message;
}

// A simulated machine with one display, and a screen-capture source made on demand whose blocks,
// log lines, crash reports and buffer descriptions the test reads.
class ScreenCaptureSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine = &sim::useSimulatedMachine();
        machine->reset();
        screen = &sim::simScreen();
        ReportingClient::shared().start([](ReportingOptions& options) { options.dsn = "https://key@reports.invalid/1"; });
        descriptionsSeen = AudioProcessing::eventStream().sink([this](const NuvraAudioEvent& event) {
            // rfind at position 0 is a prefix test, so only messages that start with four spaces
            // and "Buffer info:" are recorded.
            if (event.message.rfind("    Buffer info:", 0) == 0) descriptions.add(event.message);
        });
    }

    void TearDown() override {
        if (source && source->isRunning()) {
            // Any exception from stopping is swallowed, so teardown always goes on to cancel
            // subscriptions and reset the machine.
            try {
                source->stopCapturing();
            } catch (...) {
            }
        }
        // The sinks write into this fixture's recorders, so they are cancelled before the source
        // and the machine are released and reset.
        subscriptions.clear();
        descriptionsSeen.cancel();
        source.reset();
        machine->reset();
    }

    SCKAudioCapture& make() {
        // Each call replaces any earlier source, while its subscriptions are appended and stay
        // live until TearDown.
        source = std::make_shared<SCKAudioCapture>();
        subscriptions.push_back(source->audioBufferStream().sink([this](const SampleBlock& block) { blocks.add(block); }));
        subscriptions.push_back(source->eventStream().sink([this](const NuvraAudioEvent& e) { events.add(e.message); }));
        return *source;
    }

    // The source's log lines, in order.
    std::vector<LogLine> lines() const {
        // For a log line ending "[info] > [SystemAudioCapture] Adding stream configuration", the
        // match sits just after "info". rfind('[') from there finds the bracket before the level,
        // which yields level "info" and message "Adding stream configuration".
        const std::string tag = "] > [" + std::string(kTag) + "] ";
        std::vector<LogLine> out;
        for (const auto& line : log.lines()) {
            const auto at = line.find(tag);
            if (at == std::string::npos) continue;
            const auto open = line.rfind('[', at);
            out.push_back({line.substr(open + 1, at - open - 1), line.substr(at + tag.size())});
        }
        return out;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) out.push_back(line.message);
        return out;
    }
    std::size_t count(const std::string& message) const {
        const auto all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }
    // Log lines are written on the source's threads; the file is read until the line is there.
    bool waitForLine(const std::string& prefix) const {
        // The five-second deadline turns a line that never appears into a false return instead of
        // a hang. The whole log is reread on each pass.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& m : messages())
                if (m.rfind(prefix, 0) == 0) return true;
            std::this_thread::yield();
        }
        return false;
    }

    std::vector<std::string> reportMessages() const {
        std::vector<std::string> out;
        for (const auto& r : ReportingClient::shared().reports()) out.push_back(r.message);
        return out;
    }

    std::size_t pushAudio(const std::vector<float>& samples) { return screen->pushSamples<float>(samples); }

    // ramp(3) gives {1, 2, 3} and ramp(3, 10) gives {10, 11, 12}. Each sample differs, so lost or
    // reordered samples show in the recorded blocks.
    static std::vector<float> ramp(std::size_t n, float from = 1) {
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = from + static_cast<float>(i);
        return out;
    }

    // Runs `step` of the source and returns the SystemAudioCaptureError it threw, if any.
    template <class Step>
    static std::optional<Sck> failureOf(Step step) {
        // Any other exception type propagates to the test. A step that returns normally yields
        // nullopt.
        try {
            step();
        } catch (const SystemAudioCaptureError& e) {
            return e.kind();
        }
        return std::nullopt;
    }

    // The six preparation messages, in the order tests compare them against messages().
    static inline const std::vector<std::string> kPreparation = {
        "Preparing system audio capture", "Setting displays and available content", "Adding stream configuration",
        "Adding screen stream output",    "Adding audio stream output",             "Starting system audio capture"};

    audrel::testing::LogCapture log;
    sim::SimMachine* machine = nullptr;
    sim::SimScreen* screen = nullptr;
    std::shared_ptr<SCKAudioCapture> source;
    std::vector<Cancellable> subscriptions;
    Cancellable descriptionsSeen;
    Recorder<SampleBlock> blocks;
    Recorder<std::string> events;
    Recorder<std::string> descriptions;
};

}  // namespace sck_test
