// The screen-capture source's per-buffer cost: a delivery's whole way from the platform to a block
// subscriber through the stream's sample-handler queue on the simulated machine.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "capturing/system_audio/SCKAudioCapture.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimScreen.h"

using namespace audrel;
using namespace audrel::platform;

// 32 deliveries of one block each, pushed and received; time per batch.
static void BM_DeliveryToBlockSubscriber(benchmark::State& state) {
    sim::useSimulatedMachine().reset();
    auto& screen = sim::simScreen();
    SCKAudioCapture source;
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t blocks = 0;
    auto subscription = source.audioBufferStream().sink([&](const SampleBlock&) {
        std::lock_guard lock(mutex);
        ++blocks;
        arrived.notify_all();
    });
    source.startCapturing();
    const std::vector<float> samples(512, 0.5f);
    std::size_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < 32; ++i) screen.pushSamples<float>(samples);
        expected += 32;
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return blocks >= expected; });
    }
    state.SetItemsProcessed(state.iterations() * 32);
    source.stopCapturing();
    subscription.cancel();
    sim::machine().reset();
}
BENCHMARK(BM_DeliveryToBlockSubscriber)->UseRealTime();
