#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <pulse/pulseaudio.h>

#include "E2eSupport.h"
#include "LogCapture.h"
#include "capturing/system_audio/CoreAudioTapCapture.h"
#include "platform/Platform.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/Executor.h"
#include "platform/pulse/PulseConnection.h"
#include "sonvar/Sonvar.h"

namespace audrel::e2e {
namespace {

namespace hal = platform::hal;
namespace fs = std::filesystem;

// Power of one frequency in a run of samples, relative to the run's whole power, in dB (Goertzel).
double relativeLevel(std::span<const float> samples, double frequency) {
    const double w = 2 * std::numbers::pi * frequency / kRate;
    double s1 = 0, s2 = 0, total = 0;
    for (float x : samples) {
        const double s0 = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += double(x) * x;
    }
    const double power = (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) * 2 / double(samples.size());
    return 10 * std::log10(power / std::max(total, 1e-20));
}

// The speakers' sample type as the server lists it: PulseAudio keeps the 16 bits the sink was made with,
// PipeWire reports 32-bit float for every sink.
std::optional<platform::media::SampleType> listedSpeakerSampleType() {
    std::istringstream lines(AudioServer::pactl("list short sinks"));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\taudrel_speakers\t") == std::string::npos) continue;
        if (line.find("\ts16le ") != std::string::npos) return platform::media::SampleType::int16;
        if (line.find("\ts32le ") != std::string::npos) return platform::media::SampleType::int32;
        if (line.find("\tfloat32le ") != std::string::npos) return platform::media::SampleType::float32;
    }
    return std::nullopt;
}

std::vector<float> concatenated(const std::vector<SampleBlock>& blocks) {
    std::vector<float> out;
    for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
}

class TapCaptureTest : public ::testing::Test {
protected:
    void TearDown() override {
        subscription.cancel();
        if (tap && tap->isRunning()) {
            try {
                tap->stopCapturing();
            } catch (const std::exception&) {
            }
        }
        tap.reset();
        platform::DispatchQueue::main().sync([] {});
        AudioServer::pactl("set-default-sink audrel_speakers");
    }

    bool settledTone(std::size_t from, std::size_t count = 50) {
        return blocks.waitUntil(
            [&](auto& all) {
                return all.size() > from && hasSettledBlocks({all.begin() + from, all.end()}, kAmplitude, count);
            },
            10s);
    }
    std::vector<SampleBlock> blocksSince(std::size_t from) {
        auto all = blocks.values();
        return {all.begin() + std::min(from, all.size()), all.end()};
    }
    // A line that is `message`, or (`prefixOnly`) starts with it.
    bool logged(const std::string& message, bool prefixOnly = false) const {
        const std::string tagged = "[SystemAudioCapture] " + message;
        for (const auto& line : log.lines())
            if (prefixOnly ? line.find(tagged) != std::string::npos : line.ends_with(tagged)) return true;
        return false;
    }

    static constexpr double kAmplitude = 0.5;
    testing::LogCapture log;
    Recorder<SampleBlock> blocks;
    std::unique_ptr<CoreAudioTapCapture> tap = std::make_unique<CoreAudioTapCapture>();
    platform::Cancellable subscription = tap->audioBufferStream().sink([this](const SampleBlock& b) { blocks.add(b); });
};

TEST_F(TapCaptureTest, ATapRecordsTheDefaultSinkInItsOwnFormat) {
    const auto listed = listedSpeakerSampleType();
    ASSERT_TRUE(listed) << AudioServer::pactl("list short sinks");
    auto description = hal::TapDescription::monoGlobalTapExcluding({});
    description.uuid = "0F0E0D0C-0B0A-4908-8706-050403020100";
    hal::ObjectID id = 0;
    ASSERT_EQ(platform::hardware().createProcessTap(description, id), hal::status::noError);
    hal::PropertyValue value;
    std::uint32_t size = sizeof(platform::media::StreamDescription);
    ASSERT_EQ(platform::hardware().propertyData(id, {hal::selector::tapFormat}, size, value), hal::status::noError);
    const auto format = std::get<platform::media::StreamDescription>(value);
    EXPECT_EQ(format.sampleType, *listed);
    EXPECT_EQ(format.sampleRate, 44100);
    EXPECT_EQ(format.channelCount, 2u);
    EXPECT_EQ(platform::hardware().destroyProcessTap(id), hal::status::noError);
    // The system's own sounds go to the default sink too.
    hal::ObjectID output = 0, systemOutput = 0;
    ASSERT_EQ(hal::readObjectID(platform::hardware(), hal::kSystemObject, {hal::selector::defaultOutputDevice}, output),
              hal::status::noError);
    ASSERT_EQ(hal::readObjectID(platform::hardware(), hal::kSystemObject, {hal::selector::defaultSystemOutputDevice},
                                systemOutput),
              hal::status::noError);
    EXPECT_NE(output, hal::kUnknownObject);
    EXPECT_EQ(systemOutput, output);
}

TEST_F(TapCaptureTest, TheSinksToneArrivesConvertedAndTheMicrophonesToneStaysOut) {
    TonePlayer system("audrel_speakers", 1000, kAmplitude);
    TonePlayer mic("audrel_mic_feed", 440, kAmplitude);
    tap->startCapturing();
    ASSERT_TRUE(tap->isRunning());
    ASSERT_TRUE(settledTone(0, 100));
    const auto all = blocks.values();
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](auto& b) { return b.size() == 512; }));
    const auto match = matchTone(all, 1000, kAmplitude);
    EXPECT_NEAR(match.medianFrequency, 1000, 2);
    EXPECT_NEAR(match.medianLevel, 0, 1);
    EXPECT_GE(match.fractionWithinBounds, 0.9) << "of " << match.blocks << " blocks";
    const auto samples = concatenated(std::vector<SampleBlock>(all.end() - 50, all.end()));
    const double toneLevel = relativeLevel(samples, 1000), micLevel = relativeLevel(samples, 440);
    EXPECT_GT(toneLevel, -1);
    EXPECT_LT(micLevel, -50);  // the microphone's feed is not mixed in
    RecordProperty("medianFrequency", std::to_string(match.medianFrequency));
    RecordProperty("medianLevelDb", std::to_string(match.medianLevel));
    RecordProperty("micToneRelativeDb", std::to_string(micLevel));
}

TEST_F(TapCaptureTest, SwitchingTheDefaultSinkRestartsTheTapOnTheNewSinksMonitor) {
    const auto module = AudioServer::loadOtherSpeakers(1);
    {
        TonePlayer second("audrel_tmp_speakers", 600, kAmplitude);
        {
            TonePlayer first("audrel_speakers", 1000, kAmplitude);
            tap->startCapturing();
            ASSERT_TRUE(settledTone(0));
            EXPECT_NEAR(matchTone(blocks.values(), 1000, kAmplitude).medianFrequency, 1000, 2);
        }
        // Ended first: the server moves the players of the old default sink to the new one (its own
        // rule, whatever sink they named), and the new sink's monitor would then hold both tones.
        AudioServer::pactl("set-default-sink audrel_tmp_speakers");
        const std::string changed =
            "Output device changed from Virtual Speakers (audrel_speakers) to OtherSpeakers (audrel_tmp_speakers)";
        ASSERT_TRUE(blocks.waitUntil([&](auto&) { return logged(changed); }, 10s) || logged(changed));
        EXPECT_TRUE(tap->isRunning());
        const auto after = blocks.size();
        ASSERT_TRUE(settledTone(after));
        const auto match = matchTone(blocksSince(after), 600, kAmplitude);
        EXPECT_NEAR(match.medianFrequency, 600, 2);
        EXPECT_NEAR(match.medianLevel, 0, 1);
        tap->stopCapturing();
    }
    AudioServer::pactl("set-default-sink audrel_speakers");
    AudioServer::unloadModule(module);
}

// The recorded sink goes away: the server picks another default, and the tap follows it. Whichever it hears
// first, the stream's failure or the default's change, and whether its restart still found the old sink
// (then it goes down with one error and comes back), it ends up delivering from the new default.
TEST_F(TapCaptureTest, RemovingTheRecordedSinkMovesTheTapToTheNextDefault) {
    Recorder<std::string> errors;
    auto events = tap->eventStream().sink([&](const NuvraAudioEvent& e) {
        if (e.level == NuvraAudioEventLevel::error) errors.add(e.message);
    });
    const auto module = AudioServer::loadOtherSpeakers(1);
    AudioServer::pactl("set-default-sink audrel_tmp_speakers");
    tap->startCapturing();
    ASSERT_TRUE(blocks.waitForCount(5, 10s));
    AudioServer::unloadModule(module);
    const auto moved = [&] {
        return logged("Output device changed from OtherSpeakers (audrel_tmp_speakers) to ", true) ||
               logged("Global audio tap capture is back on ", true);
    };
    ASSERT_TRUE(blocks.waitUntil([&](auto&) { return moved(); }, 10s) || moved());
    const auto after = blocks.size();
    EXPECT_TRUE(blocks.waitForCount(after + 5, 10s)) << "the tap does not deliver from the new default";
    EXPECT_TRUE(tap->isRunning());
    const auto said = errors.values();
    ASSERT_LE(said.size(), 1u);
    if (!said.empty()) {
        EXPECT_EQ(said[0].rfind("System audio capture stopped: ", 0), 0u) << said[0];
    }
    events.cancel();
}

// Switches the default sink through the library's own connection, as fast as the server takes them,
// and returns once the connection's copy shows the new default.
void switchDefaultSink(const std::string& name) {
    auto& connection = platform::pulse::PulseConnection::shared();
    connection.withContext(std::chrono::steady_clock::now() + 2s, [&](pa_context* context) {
        ASSERT_NE(context, nullptr);
        if (auto* operation = pa_context_set_default_sink(context, name.c_str(), nullptr, nullptr))
            pa_operation_unref(operation);
    });
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (connection.state()->defaultSinkName != name && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(connection.state()->defaultSinkName, name);
}

// A switch that lands while the tap restarts for the one before it: the tap still ends on the monitor
// of the sink that is the default last. The players start afterwards: the server moves a player of the
// old default sink along to the new one.
TEST_F(TapCaptureTest, ASwitchDuringARestartIsFollowed) {
    tap->startCapturing();
    const auto starts = [&] { return log.count("Info", "SystemAudioCapture", "Starting global audio tap capture"); };
    const auto before = starts();
    ASSERT_NO_FATAL_FAILURE(switchDefaultSink("audrel_mic2_feed"));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (starts() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GT(starts(), before);
    ASSERT_NO_FATAL_FAILURE(switchDefaultSink("audrel_speakers"));  // while that restart builds its tap
    TonePlayer last("audrel_speakers", 600, kAmplitude);
    TonePlayer other("audrel_mic2_feed", 1000, kAmplitude);
    const auto onTheLast = [&](const std::vector<SampleBlock>& all) {
        if (all.size() < 60) return false;
        const auto match = matchTone({all.end() - 50, all.end()}, 600, kAmplitude);
        return match.blocks >= 40 && std::abs(match.medianFrequency - 600) <= 2 && std::abs(match.medianLevel) <= 1;
    };
    EXPECT_TRUE(blocks.waitUntil(onTheLast, 10s));
    EXPECT_TRUE(tap->isRunning());
}

TEST_F(TapCaptureTest, TheRecordingHoldsTheTone) {
    const fs::path file = fs::temp_directory_path() / ("audrel-tap-" + std::to_string(::getpid()) + ".wav");
    TonePlayer system("audrel_speakers", 1000, kAmplitude);
    tap->startCapturing();
    tap->setIsRecordingEnabled(true);
    tap->startRecording(file);
    ASSERT_TRUE(tap->isRecording());
    const auto from = blocks.size();
    ASSERT_TRUE(blocks.waitForCount(from + 100, 10s));
    tap->stopCapturing();
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fs::remove(file);
    ASSERT_GT(bytes.size(), 44u + 4u * 100 * 512);
    std::uint32_t dataSize = 0;
    std::memcpy(&dataSize, bytes.data() + 40, 4);
    EXPECT_EQ(dataSize, bytes.size() - 44);
    std::vector<float> samples((bytes.size() - 44) / 4);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 4);
    // The last half second, judged block by block as the live blocks are: a scheduling glitch of the
    // shared machine (PipeWire's graph drops a cycle when a client wakes late) spoils the zero crossings
    // of the block it falls in, not the whole verdict.
    std::vector<std::vector<float>> tail;
    for (auto it = samples.end() - 24000; samples.end() - it >= 512; it += 512) tail.emplace_back(it, it + 512);
    const auto match = matchTone(tail, 1000, kAmplitude);
    EXPECT_GE(match.blocks, 40u);
    EXPECT_NEAR(match.medianFrequency, 1000, 2);
    EXPECT_NEAR(match.medianLevel, 0, 1);
    EXPECT_GE(match.fractionWithinBounds, 0.9) << "of " << match.blocks << " blocks";
}

TEST_F(TapCaptureTest, TheEngineBringsBothChannelsUpWithThisSource) {
    TonePlayer system("audrel_speakers", 1000, kAmplitude);
    TonePlayer mic("audrel_mic_feed", 440, kAmplitude);
    auto engine = Sonvar::makeForTesting();
    std::shared_ptr<CoreAudioTapCapture> source = std::move(tap);
    auto sourceBlocks = std::make_shared<Recorder<int>>();
    auto probe = source->audioBufferStream().sink([sourceBlocks](const SampleBlock&) { sourceBlocks->add(1); });
    Recorder<bool> started;
    engine->startCapture(source, [&](bool ok) { started.add(ok); });
    ASSERT_TRUE(started.waitForCount(1, 10s));
    const auto bothRunning = [&] {
        const auto text = engine->getStatusMessage();
        if (!text) return false;
        const auto status = nlohmann::json::parse(*text);
        return status["systemAudioCaptureState"]["status"] == "running" &&
               status["microphoneCaptureState"]["status"] == "running";
    };
    ASSERT_TRUE(sourceBlocks->waitForCount(10, 10s));
    EXPECT_TRUE(source->isRunning());
    // The start task marks the channels and tells nobody: ask the status until it says so.
    EXPECT_TRUE(blocks.waitUntil([&](auto&) { return bothRunning(); }, 10s) || bothRunning())
        << engine->getStatusMessage().value_or("");
    Recorder<bool> stopped;
    engine->stopCapture([&](bool ok) { stopped.add(ok); });
    ASSERT_TRUE(stopped.waitForCount(1, 10s));
    EXPECT_TRUE(stopped.values()[0]);
    // The completion comes after the microphone's stop; the system source's follows in the same task.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (source->isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(source->isRunning());
    probe.cancel();
}

}  // namespace
}  // namespace audrel::e2e
