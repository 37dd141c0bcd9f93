// The converter on the process tap's road (44.1 kHz stereo Int16 in 10 ms deliveries, to 48 kHz mono float)
// against libsoxr driven by hand on the same data: the same channel average, the same quality, buffers
// made once. The goal is at most 1.1x; BM_ConverterOverRawSoxr gives that ratio from interleaved runs.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "platform/media/PCMBuffer.h"
#include "platform/media/Resampler.h"
#include "processing/Converter.h"

using namespace audrel;
using platform::media::AudioFormat;
using platform::media::CommonFormat;
using platform::media::PCMBuffer;

namespace {

constexpr double kInputRate = 44100;
constexpr std::uint32_t kChunkFrames = 441;  // 10 ms
constexpr std::size_t kChunks = 500;         // 5 s of input, replayed in a loop

// A 1000 Hz tone on the left and a 440 Hz tone on the right, as Int16 interleaved stereo.
std::vector<std::int16_t> makeInput() {
    std::vector<std::int16_t> samples(kChunks * kChunkFrames * 2);
    for (std::size_t n = 0; n < kChunks * kChunkFrames; ++n) {
        const double t = static_cast<double>(n) / kInputRate;
        samples[2 * n] = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * 1000 * t)));
        samples[2 * n + 1] = static_cast<std::int16_t>(std::lround(9000 * std::sin(2 * std::numbers::pi * 440 * t)));
    }
    return samples;
}

const std::vector<std::int16_t>& input() {
    static const auto* samples = new std::vector<std::int16_t>(makeInput());
    return *samples;
}

}  // namespace

// The library's road: one PCM buffer per delivery, converted by Converter; the result is released at once.
class ConverterRoad {
public:
    ConverterRoad() {
        const AudioFormat format(CommonFormat::int16, kInputRate, 2, true);
        for (std::size_t c = 0; c < kChunks; ++c) {
            auto buffer = PCMBuffer::make(format, kChunkFrames);
            buffer->setFrameLength(kChunkFrames);
            std::copy_n(input().data() + c * kChunkFrames * 2, kChunkFrames * 2, buffer->int16ChannelData()[0]);
            chunks_.push_back(std::move(buffer));
        }
    }
    std::size_t convertNext() {
        const std::size_t made = converter_.convertAudioBufferTo48kHz(chunks_[next_])->frameLength();
        next_ = next_ + 1 == kChunks ? 0 : next_ + 1;
        return made;
    }

private:
    std::vector<std::shared_ptr<PCMBuffer>> chunks_;
    Converter converter_;
    std::size_t next_ = 0;
};

// The same work by hand: average to mono, then soxr_process, into buffers made once.
class RawSoxrRoad {
public:
    RawSoxrRoad() : samples_(input().data()), mono_(kChunkFrames), out_(8192) {
        soxr_ = audrel::platform::media::makeResampler(kInputRate, 48000, nullptr);
    }
    ~RawSoxrRoad() { soxr_delete(soxr_); }
    RawSoxrRoad(const RawSoxrRoad&) = delete;
    RawSoxrRoad& operator=(const RawSoxrRoad&) = delete;

    std::size_t convertNext() {
        const std::int16_t* in = samples_ + next_ * kChunkFrames * 2;
        for (std::size_t i = 0; i < kChunkFrames; ++i)
            mono_[i] = (static_cast<float>(in[2 * i]) + static_cast<float>(in[2 * i + 1])) * (0.5f / 32768.0f);
        std::size_t used = 0, made = 0;
        soxr_process(soxr_, mono_.data(), kChunkFrames, &used, out_.data(), out_.size(), &made);
        next_ = next_ + 1 == kChunks ? 0 : next_ + 1;
        return made;
    }

private:
    soxr_t soxr_ = nullptr;
    const std::int16_t* samples_;
    std::vector<float> mono_;
    std::vector<float> out_;
    std::size_t next_ = 0;
};

template <class Road>
static void BM_Road(benchmark::State& state) {
    Road road;
    std::size_t frames = 0;
    for (auto _ : state) frames += road.convertNext();
    benchmark::DoNotOptimize(frames);
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_Road<ConverterRoad>)->Name("BM_Converter");
BENCHMARK(BM_Road<RawSoxrRoad>)->Name("BM_RawSoxr");

// Both roads in alternating runs of 50 deliveries (half a second of audio), so that the shared machine's
// changing load falls on both alike: "ratio" is the converter's time over raw soxr's.
static void BM_ConverterOverRawSoxr(benchmark::State& state) {
    ConverterRoad converter;
    RawSoxrRoad raw;
    constexpr int kRun = 50;
    std::chrono::nanoseconds converterTime{0}, rawTime{0};
    std::size_t frames = 0;
    bool converterFirst = true;
    for (auto _ : state) {
        // Each road goes first every other time, so neither always inherits the other's cache state.
        for (int road = 0; road < 2; ++road) {
            const bool timeConverter = (road == 0) == converterFirst;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kRun; ++i) frames += timeConverter ? converter.convertNext() : raw.convertNext();
            (timeConverter ? converterTime : rawTime) += std::chrono::steady_clock::now() - start;
        }
        converterFirst = !converterFirst;
    }
    benchmark::DoNotOptimize(frames);
    const double deliveries = static_cast<double>(state.iterations()) * kRun;
    state.counters["converter_ns"] = static_cast<double>(converterTime.count()) / deliveries;
    state.counters["soxr_ns"] = static_cast<double>(rawTime.count()) / deliveries;
    state.counters["ratio"] = static_cast<double>(converterTime.count()) / static_cast<double>(rawTime.count());
}
BENCHMARK(BM_ConverterOverRawSoxr);
