// The per-delivery cost on a capture queue: cutting platform buffers into blocks and fanning a block out.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio_processing/AudioBuffer.h"
#include "platform/core/Subject.h"

using namespace audrel;

// A 10 ms delivery at 48 kHz (480 samples) yields a block on most calls.
static void BM_ChunkTenMillisecondDeliveries(benchmark::State& state) {
    AudioBuffer buffer;
    std::vector<float> delivery(static_cast<std::size_t>(state.range(0)), 0.25f);
    std::size_t blocks = 0;
    for (auto _ : state) {
        blocks += buffer.addAndGetAllSamples(delivery).size();
        benchmark::DoNotOptimize(blocks);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChunkTenMillisecondDeliveries)->Arg(480)->Arg(441)->Arg(4096);

static void BM_SendBlockToSubscribers(benchmark::State& state) {
    platform::PassthroughSubject<SampleBlock> subject;
    std::vector<platform::Cancellable> subscriptions;
    float sink = 0;
    for (int i = 0; i < state.range(0); ++i)
        subscriptions.push_back(subject.sink([&sink](const SampleBlock& b) { sink += b[0]; }));
    const SampleBlock block(512, 0.5f);
    for (auto _ : state) {
        subject.send(block);
        benchmark::DoNotOptimize(sink);
    }
}
BENCHMARK(BM_SendBlockToSubscribers)->Arg(1)->Arg(2);
