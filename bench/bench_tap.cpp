// The process-tap source's per-cycle cost: a 10 ms IO cycle's whole way from the platform to a block
// subscriber through "CoreAudioTapCaptureQueue" on the simulated machine, with the tap in the output
// format already (no conversion) and in 44.1 kHz stereo 16-bit (mixdown and resampling).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "capturing/system_audio/CoreAudioTapCapture.h"
#include "platform/sim/SimMachine.h"

using namespace audrel;
using namespace audrel::platform;

template <class T>
static void BM_TapCycleToBlockSubscriber(benchmark::State& state) {
    const bool converted = sizeof(T) == 2;
    const double rate = converted ? 44100 : 48000;
    const std::uint32_t channels = converted ? 2 : 1;
    auto& machine = sim::useSimulatedMachine();
    machine.reset();
    machine.connect(sim::SimDevice{"spk", "Speakers", {}, {2}, true, false});
    machine.setTapFormat(media::StreamDescription{
        .sampleType = converted ? media::SampleType::int16 : media::SampleType::float32,
        .sampleRate = rate,
        .channelCount = channels,
        .interleaved = true});
    CoreAudioTapCapture source;
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t blocks = 0;
    auto subscription = source.audioBufferStream().sink([&](const SampleBlock&) {
        std::lock_guard lock(mutex);
        ++blocks;
        arrived.notify_all();
    });
    source.startCapturing();
    const std::size_t frames = static_cast<std::size_t>(rate / 100);
    const std::vector<T> samples(frames * channels, T(1));
    std::size_t cycles = 0;
    for (auto _ : state) {
        // 32 cycles of 10 ms hold 15000 samples at 48 kHz: 29 whole blocks, less the resampler's delay.
        for (int i = 0; i < 32; ++i) machine.pushTapSamples<T>(samples, channels, true, rate);
        cycles += 32;
        const std::size_t expected = cycles * 480 / 512 - 4;
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return blocks >= expected; });
    }
    state.SetItemsProcessed(state.iterations() * 32);
    source.stopCapturing();
    subscription.cancel();
    machine.reset();
}
BENCHMARK(BM_TapCycleToBlockSubscriber<float>)->UseRealTime();
BENCHMARK(BM_TapCycleToBlockSubscriber<std::int16_t>)->UseRealTime();
