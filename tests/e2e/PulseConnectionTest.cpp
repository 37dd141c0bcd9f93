#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <numbers>

#include "E2eSupport.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseRecordStream.h"

namespace audrel::e2e {
namespace {

using platform::pulse::PulseConnection;
using platform::pulse::PulseEvent;
using platform::pulse::PulseRecordStream;
using platform::pulse::PulseStreamFailure;

class PulseConnectionTest : public ::testing::Test {
protected:
    void TearDown() override {
        AudioServer::start();  // no-op unless a test stopped it
        AudioServer::pactl("set-default-source audrel_mic");
    }

    // A recorder whose samples and failures the test can wait for.
    struct StreamRecorder {
        Recorder<std::vector<float>> chunks;
        Recorder<PulseStreamFailure> failures;
        PulseRecordStream stream{PulseRecordStream::Handlers{
            [this](std::span<const std::byte> frames, std::uint32_t frameCount) {
                std::vector<float> samples(frameCount);
                std::memcpy(samples.data(), frames.data(), frameCount * sizeof(float));
                chunks.add(std::move(samples));
            },
            [this](const PulseStreamFailure& failure) { failures.add(failure); },
        }};
    };
};

TEST_F(PulseConnectionTest, StateListsBothVirtualMicsTheMonitorsAndTheDefaults) {
    ASSERT_TRUE(PulseConnection::shared().ensureConnected());
    auto state = PulseConnection::shared().state();
    EXPECT_EQ(state->defaultSourceName, "audrel_mic");
    EXPECT_EQ(state->defaultSinkName, "audrel_speakers");
    auto find = [&](const std::string& name) {
        return std::find_if(state->sources.begin(), state->sources.end(), [&](auto& d) { return d.name == name; });
    };
    ASSERT_NE(find("audrel_mic"), state->sources.end());
    EXPECT_EQ(find("audrel_mic")->description, "Virtual Mic");
    EXPECT_EQ(find("audrel_mic")->channels, 1u);
    EXPECT_FALSE(find("audrel_mic")->isMonitor);
    ASSERT_NE(find("audrel_mic2"), state->sources.end());
    ASSERT_NE(find("audrel_speakers.monitor"), state->sources.end());
    EXPECT_TRUE(find("audrel_speakers.monitor")->isMonitor);
    EXPECT_EQ(state->sinks.size(), 3u);
}

TEST_F(PulseConnectionTest, ChangingTheDefaultSourceIsReportedWithTheNewName) {
    ASSERT_TRUE(PulseConnection::shared().ensureConnected());
    Recorder<PulseEvent> events;
    auto subscription = PulseConnection::shared().subscribe([&](const PulseEvent& e) { events.add(e); });
    AudioServer::pactl("set-default-source audrel_mic2");
    ASSERT_TRUE(events.waitUntil([](auto& list) {
        return std::any_of(list.begin(), list.end(), [](auto& e) {
            return e.kind == PulseEvent::Kind::defaultSourceChanged && e.name == "audrel_mic2";
        });
    }));
}

TEST_F(PulseConnectionTest, RecordStreamDeliversTheTonePlayedIntoTheFeedInChunksOfTypicallyTenMilliseconds) {
    TonePlayer tone("audrel_mic_feed", 440, 0.5);
    StreamRecorder recorder;
    ASSERT_FALSE(recorder.stream.start("audrel_mic", {}));
    // The tone is judged on the joined samples in 512-sample blocks: a chunk may be a short piece (the
    // client library hands out what lies before a memory-block boundary), too short to measure a 440 Hz tone.
    const auto blocks = [](const std::vector<std::vector<float>>& chunks) {
        std::vector<std::vector<float>> out(1);
        for (const auto& chunk : chunks)
            for (float sample : chunk) {
                if (out.back().size() == 512) out.emplace_back();
                out.back().push_back(sample);
            }
        if (out.back().size() < 512) out.pop_back();
        return out;
    };
    ASSERT_TRUE(recorder.chunks.waitUntil([&](auto& chunks) { return hasSettledBlocks(blocks(chunks), 0.5, 100); }));
    const auto chunks = recorder.chunks.values();
    const auto match = matchTone(blocks(chunks), 440, 0.5);
    EXPECT_NEAR(match.medianFrequency, 440, 2);
    EXPECT_NEAR(match.medianLevel, 0, 1);
    EXPECT_GE(match.fractionWithinBounds, 0.9);
    // The typical chunk shows the fragment size took effect (the server's default is about 2 s); a loaded
    // machine may still hand over a late reader's backlog in one larger piece now and then.
    std::vector<std::size_t> sizes;
    for (const auto& chunk : chunks) sizes.push_back(chunk.size());
    std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
    EXPECT_LE(sizes[sizes.size() / 2], std::size_t(kRate / 100));
    if (auto latency = recorder.stream.latency())
        std::cout << "record latency reported by the server: " << latency->count() << " us\n";
}

// Each chunk is handed over once, in order: across the joins between chunks a played sine moves no more
// than its steepest slope allows. A repeated or lost chunk would break nearly every join; the player's
// rare underrun on a loaded machine may break one.
TEST_F(PulseConnectionTest, RecordStreamChunksJoinWithoutRepeatOrGap) {
    constexpr double amplitude = 0.5;
    constexpr double frequency = 440;
    TonePlayer tone("audrel_mic_feed", frequency, amplitude);
    StreamRecorder recorder;
    ASSERT_FALSE(recorder.stream.start("audrel_mic", {}));
    ASSERT_TRUE(recorder.chunks.waitUntil([&](auto& chunks) { return hasSettledBlocks(chunks, amplitude, 300); }));
    const auto chunks = recorder.chunks.values();
    // From the first chunk that carries the tone at full level.
    std::size_t first = 0;
    while (first < chunks.size() && (chunks[first].empty() || rms(chunks[first]) < 0.9 * amplitude / std::sqrt(2.0)))
        ++first;
    const double steepest = amplitude * 2 * std::numbers::pi * frequency / kRate;
    std::size_t joins = 0, broken = 0;
    for (std::size_t i = first + 1; i < chunks.size(); ++i) {
        if (chunks[i].empty() || chunks[i - 1].empty()) continue;
        ++joins;
        if (std::fabs(chunks[i].front() - chunks[i - 1].back()) > 1.2 * steepest) ++broken;
    }
    EXPECT_GE(joins, 200u);
    EXPECT_LE(broken, 2u) << broken << " of " << joins << " joins";
}

TEST_F(PulseConnectionTest, RemovingTheRecordedSourceFailsTheStreamAndIsReported) {
    const auto module = AudioServer::loadModule(
        "module-remap-source source_name=audrel_tmp_mic master=audrel_mic_feed.monitor channels=1 channel_map=mono");
    ASSERT_TRUE(PulseConnection::shared().ensureConnected());
    Recorder<PulseEvent> events;
    auto subscription = PulseConnection::shared().subscribe([&](const PulseEvent& e) { events.add(e); });
    StreamRecorder recorder;
    ASSERT_FALSE(recorder.stream.start("audrel_tmp_mic", {}));
    ASSERT_TRUE(recorder.chunks.waitForCount(1));
    AudioServer::unloadModule(module);
    ASSERT_TRUE(recorder.failures.waitForCount(1));
    EXPECT_EQ(recorder.failures.values()[0].reason, PulseStreamFailure::Reason::deviceMissing);
    EXPECT_FALSE(recorder.stream.isRecording());
    EXPECT_TRUE(events.waitUntil([](auto& list) {
        return std::any_of(list.begin(), list.end(), [](auto& e) {
            return e.kind == PulseEvent::Kind::sourceRemoved && e.name == "audrel_tmp_mic";
        });
    }));
}

TEST_F(PulseConnectionTest, RecordingAMissingSourceFailsAtStart) {
    StreamRecorder recorder;
    auto failure = recorder.stream.start("audrel_no_such_source", {});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, PulseStreamFailure::Reason::deviceMissing);
    EXPECT_FALSE(recorder.stream.isRecording());
}

TEST_F(PulseConnectionTest, ServerGoingAwayFailsTheStreamAndALaterRequestConnectsAgain) {
    StreamRecorder recorder;
    ASSERT_FALSE(recorder.stream.start("audrel_mic", {}));
    ASSERT_TRUE(recorder.chunks.waitForCount(1));
    AudioServer::stop();
    ASSERT_TRUE(recorder.failures.waitForCount(1));
    EXPECT_EQ(recorder.failures.values()[0].reason, PulseStreamFailure::Reason::noServer);
    EXPECT_TRUE(PulseConnection::shared().state()->sources.empty());
    AudioServer::start();
    ASSERT_TRUE(PulseConnection::shared().ensureConnected());
    EXPECT_EQ(PulseConnection::shared().state()->defaultSourceName, "audrel_mic");
    EXPECT_FALSE(recorder.stream.start("audrel_mic", {}));
}

}  // namespace
}  // namespace audrel::e2e
