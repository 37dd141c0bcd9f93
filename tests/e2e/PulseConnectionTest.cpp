#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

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
    struct Recorder {
        Inbox<std::vector<float>> chunks;
        Inbox<PulseStreamFailure> failures;
        PulseRecordStream stream{{
            [this](std::vector<float> samples, std::uint32_t) { chunks.push(std::move(samples)); },
            [this](const PulseStreamFailure& failure) { failures.push(failure); },
        }};
        // Concatenated samples after `skip` chunks.
        std::vector<float> samples(std::size_t skip = 0) {
            std::vector<float> all;
            auto list = chunks.snapshot();
            for (std::size_t i = skip; i < list.size(); ++i) all.insert(all.end(), list[i].begin(), list[i].end());
            return all;
        }
    };
};

TEST_F(PulseConnectionTest, QueryListsBothVirtualMicsTheMonitorsAndTheDefaults) {
    auto state = PulseConnection::shared().query();
    ASSERT_TRUE(state);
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
    Inbox<PulseEvent> events;
    auto subscription = PulseConnection::shared().subscribe([&](const PulseEvent& e) { events.push(e); });
    AudioServer::pactl("set-default-source audrel_mic2");
    ASSERT_TRUE(events.waitFor([](auto& list) {
        return std::any_of(list.begin(), list.end(), [](auto& e) {
            return e.kind == PulseEvent::Kind::defaultSourceChanged && e.name == "audrel_mic2";
        });
    }));
}

TEST_F(PulseConnectionTest, RecordStreamDeliversTheTonePlayedIntoTheFeedInTenMillisecondChunks) {
    TonePlayer tone("audrel_mic_feed", 440, 0.5);
    Recorder recorder;
    ASSERT_FALSE(recorder.stream.start("audrel_mic", {}));
    // Past the tone's onset, then one second of it.
    ASSERT_TRUE(recorder.chunks.waitFor([](auto& list) {
        std::size_t loud = 0, total = 0;
        for (auto& c : list) {
            if (loud >= 20) total += c.size();
            if (rms(c) > 0.3) ++loud;
        }
        return total >= std::size_t(kRate);
    }));
    auto chunks = recorder.chunks.snapshot();
    std::size_t skip = 0, loud = 0;
    while (skip < chunks.size() && loud < 20) loud += rms(chunks[skip++]) > 0.3;
    auto samples = recorder.samples(skip);
    EXPECT_NEAR(estimateFrequency(samples), 440, 2);
    EXPECT_NEAR(decibels(rms(samples) / (0.5 / std::sqrt(2))), 0, 1);
    const auto latency = recorder.stream.latency();
    ASSERT_TRUE(latency);
    std::cout << "record latency: " << latency->count() << " us, chunk " << chunks[skip].size() << " samples\n";
    EXPECT_LE(chunks[skip].size(), std::size_t(kRate / 50));
}

TEST_F(PulseConnectionTest, RemovingTheRecordedSourceFailsTheStreamAndIsReported) {
    const auto module = AudioServer::loadModule(
        "module-remap-source source_name=audrel_tmp_mic master=audrel_mic_feed.monitor channels=1 channel_map=mono");
    Inbox<PulseEvent> events;
    auto subscription = PulseConnection::shared().subscribe([&](const PulseEvent& e) { events.push(e); });
    Recorder recorder;
    ASSERT_FALSE(recorder.stream.start("audrel_tmp_mic", {}));
    ASSERT_TRUE(recorder.chunks.waitForCount(1));
    AudioServer::unloadModule(module);
    ASSERT_TRUE(recorder.failures.waitForCount(1));
    EXPECT_EQ(recorder.failures.snapshot()[0].reason, PulseStreamFailure::Reason::deviceMissing);
    EXPECT_FALSE(recorder.stream.isRecording());
    EXPECT_TRUE(events.waitFor([](auto& list) {
        return std::any_of(list.begin(), list.end(), [](auto& e) {
            return e.kind == PulseEvent::Kind::sourceRemoved && e.name == "audrel_tmp_mic";
        });
    }));
}

TEST_F(PulseConnectionTest, RecordingAMissingSourceFailsAtStart) {
    Recorder recorder;
    auto failure = recorder.stream.start("audrel_no_such_source", {});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, PulseStreamFailure::Reason::deviceMissing);
    EXPECT_FALSE(recorder.stream.isRecording());
}

TEST_F(PulseConnectionTest, ServerGoingAwayFailsTheStreamAndALaterRequestConnectsAgain) {
    Recorder recorder;
    ASSERT_FALSE(recorder.stream.start("audrel_mic", {}));
    ASSERT_TRUE(recorder.chunks.waitForCount(1));
    AudioServer::stop();
    ASSERT_TRUE(recorder.failures.waitForCount(1));
    EXPECT_EQ(recorder.failures.snapshot()[0].reason, PulseStreamFailure::Reason::noServer);
    EXPECT_FALSE(PulseConnection::shared().query());
    AudioServer::start();
    auto state = PulseConnection::shared().query();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->defaultSourceName, "audrel_mic");
    EXPECT_FALSE(recorder.stream.start("audrel_mic", {}));
}

}  // namespace
}  // namespace audrel::e2e
