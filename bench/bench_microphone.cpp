// The microphone's per-buffer cost: PCM conversion of a 10 ms delivery, and a delivery's whole way from
// the platform to a block subscriber through "AudioSessionQueue" on the simulated machine.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "audio_processing/AudioProcessing.h"
#include "microphone_capture/MicrophoneAudioCapture.h"
#include "platform/sim/SimMachine.h"

using namespace audrel;
using namespace audrel::platform;

// Builds one delivery of range(0) samples, each T(1); every iteration converts it to a PCM buffer
// and reads the float data back, and adding the sizes to `total` keeps that work from being
// dropped.
template <class T>
static void BM_ConvertDelivery(benchmark::State& state) {
    const std::vector<T> samples(static_cast<std::size_t>(state.range(0)), T(1));
    const auto delivery = media::SampleBuffer::fromSamples<T>(samples);
    std::size_t total = 0;
    for (auto _ : state) {
        auto pcm = AudioProcessing::createPCMBuffer(delivery, false);
        total += AudioProcessing::pcmBufferFloatData(*pcm)->size();
        benchmark::DoNotOptimize(total);
    }
    // Counts samples, not deliveries, so the three sample types can be compared per sample.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// 480 samples are 10 ms at 48 kHz.
BENCHMARK(BM_ConvertDelivery<float>)->Arg(480);
BENCHMARK(BM_ConvertDelivery<std::int16_t>)->Arg(480);
BENCHMARK(BM_ConvertDelivery<std::int32_t>)->Arg(480);

// 32 deliveries of one block each, pushed and received; time per batch.
static void BM_DeliveryToBlockSubscriber(benchmark::State& state) {
    auto& machine = sim::useSimulatedMachine();
    machine.reset();
    machine.connect(sim::SimDevice{"mic", "Mic", {1}, {}, true, false});
    MicrophoneAudioCapture source;
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t blocks = 0;
    // The subscriber counts blocks under the mutex and wakes the waiting loop; it captures locals
    // by reference, so it is cancelled before they go out of scope.
    auto subscription = source.audioBufferStream().sink([&](const SampleBlock&) {
        std::lock_guard lock(mutex);
        ++blocks;
        arrived.notify_all();
    });
    source.startCapturing();
    const std::vector<float> samples(512, 0.5f);
    std::size_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < 32; ++i) machine.pushSamples<float>("mic", samples);
        expected += 32;
        std::unique_lock lock(mutex);
        // `expected` is a running total, so a block that arrives late still counts and each wait
        // ends once all pushes so far have come out.
        arrived.wait(lock, [&] { return blocks >= expected; });
    }
    state.SetItemsProcessed(state.iterations() * 32);
    // Capture stops before the subscription is cancelled, and the machine is reset so the next
    // benchmark starts from a clean machine.
    source.stopCapturing();
    subscription.cancel();
    machine.reset();
}
// Real time, because the work runs on the capture threads while this thread only waits.
BENCHMARK(BM_DeliveryToBlockSubscriber)->UseRealTime();
