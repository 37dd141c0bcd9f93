// The host end of the delivery path: a block from the engine's writer through the delegate adapter to the
// C++ host's virtual callback.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bridge/BridgeWriter.h"
#include "host/CppMacSonvarDelegate.h"

using namespace audrel;

namespace {

// Adds only the last sample of each block, so the host does a fixed amount of work per block and
// the timings measure the delivery path.
class SummingHost : public MacSonvarCppDelegate {
public:
    void onMicrophoneData(const float* samples, size_t count) override { sum += samples[count - 1]; }
    float sum = 0;
};

}  // namespace

// Times the adapter alone: each iteration hands the same 512 samples of 0.25 to the adapter, which
// passes them on to the host's virtual callback.
static void BM_AdapterDeliversABlockToTheHost(benchmark::State& state) {
    CppMacSonvarDelegate adapter;
    SummingHost host;
    adapter.setCppDelegate(&host);
    const std::vector<float> block(512, 0.25f);
    for (auto _ : state) {
        adapter.sonvarWithDidReceiveMicrophoneData(block);
        // Reading `sum` through DoNotOptimize keeps the compiler from dropping the callback's
        // work.
        benchmark::DoNotOptimize(host.sum);
    }
}
BENCHMARK(BM_AdapterDeliversABlockToTheHost);

// Adds the writer in front of the adapter; the writer takes the adapter as a shared_ptr, so the
// gap between this benchmark and the one above is the writer's own cost.
static void BM_WriterThroughAdapterToTheHost(benchmark::State& state) {
    auto adapter = std::make_shared<CppMacSonvarDelegate>();
    SummingHost host;
    adapter->setCppDelegate(&host);
    BridgeWriter writer(BridgeWriterType::microphone);
    writer.setDelegate(adapter);
    const std::vector<float> block(512, 0.25f);
    for (auto _ : state) {
        writer.stream(block);
        benchmark::DoNotOptimize(host.sum);
    }
}
BENCHMARK(BM_WriterThroughAdapterToTheHost);
