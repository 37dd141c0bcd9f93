// One channel's whole road, per 512-sample block: a platform buffer through the PCM helpers, the chunker,
// the block subject, the writer and the delegate adapter to the host's callback, beside a memcpy of the
// block in the same program. Allocations are counted by replacing the global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "audio_processing/AudioBuffer.h"
#include "audio_processing/AudioProcessing.h"
#include "bridge/BridgeWriter.h"
#include "platform/core/Subject.h"
#include "platform/media/SampleBuffer.h"
#ifdef AUDREL_BENCH_HOST_ADAPTER
#include "host/CppMacSonvarDelegate.h"
#endif

namespace {

std::atomic<std::uint64_t> allocations{0};

void* counted(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace audrel;
using namespace audrel::platform;

namespace {

constexpr std::size_t kBlock = AudioBuffer::sampleLength;

#ifdef AUDREL_BENCH_HOST_ADAPTER
class SummingHost : public MacSonvarCppDelegate {
public:
    void onMicrophoneData(const float* samples, size_t count) override { sum += samples[count - 1]; }
    float sum = 0;
};
#else
// Until the host interface is built beside the engine: a delegate that hands the block to a host object
// through one more virtual call, as the adapter does.
class HostCallback {
public:
    virtual ~HostCallback() = default;
    virtual void onMicrophoneData(const float* samples, std::size_t count) = 0;
};
class SummingHost : public HostCallback {
public:
    void onMicrophoneData(const float* samples, std::size_t count) override { sum += samples[count - 1]; }
    float sum = 0;
};
class CppMacSonvarDelegate final : public MacSonvarDelegate {
public:
    void setCppDelegate(HostCallback* host) { host_.store(host); }
    void sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) override {
        if (auto* host = host_.load()) host->onMicrophoneData(samples.data(), samples.size());
    }
    void sonvarWithDidReceiveSystemAudioData(std::span<const float>) override {}
    void sonvarDidReceiveMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveStatusMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveEventWithMessage(const std::string&, const std::string&, const std::string&) override {}

private:
    std::atomic<HostCallback*> host_{nullptr};
};
#endif

template <class T>
std::vector<T> blockOf(double value) {
    if constexpr (std::is_floating_point_v<T>) return std::vector<T>(kBlock, static_cast<T>(value));
    else return std::vector<T>(kBlock, static_cast<T>(value * 16000));
}

void reportAllocations(benchmark::State& state, std::uint64_t before) {
    const auto made = allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs_per_block"] =
        benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
}

}  // namespace

// The bar: the block's bytes copied once.
static void BM_MemcpyBlock(benchmark::State& state) {
    const std::vector<float> source = blockOf<float>(0.25);
    std::vector<float> target(kBlock);
    const auto before = allocations.load();
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kBlock * sizeof(float));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpyBlock);

// The microphone's road on its delivery queue, as its capture output runs it, to the host's callback.
template <class T>
static void BM_RoadToHost(benchmark::State& state) {
    const std::vector<T> samples = blockOf<T>(0.25);
    const auto delivery = media::SampleBuffer::fromSamples<T>(samples);
    AudioBuffer chunker;
    PassthroughSubject<SampleBlock> blocks;
    auto adapter = std::make_shared<CppMacSonvarDelegate>();
    SummingHost host;
    adapter->setCppDelegate(&host);
    BridgeWriter writer(BridgeWriterType::microphone);
    writer.setDelegate(adapter);
    auto subscription = blocks.sink([&writer](const SampleBlock& block) { writer.stream(block); });
    // What the microphone keeps from one delivery to the next.
    std::shared_ptr<media::PCMBuffer> reusablePCM;
    std::vector<float> floats;
    SampleBlock block;
    std::uint64_t before = 0;
    bool first = true;
    for (auto _ : state) {
        auto pcm = AudioProcessing::createPCMBuffer(delivery, false, reusablePCM);
        AudioProcessing::pcmBufferFloatData(*pcm, floats);
        chunker.addSamples(floats);
        while (chunker.getSamples(block)) blocks.send(block);
        benchmark::DoNotOptimize(host.sum);
        // The first block warms the logger's copy and the pools; what counts is every block after it.
        if (first) {
            first = false;
            before = allocations.load();
        }
    }
    const auto made = allocations.load() - before;
    state.counters["allocs_per_block"] = benchmark::Counter(
        state.iterations() > 1 ? static_cast<double>(made) / static_cast<double>(state.iterations() - 1) : 0.0);
    state.SetItemsProcessed(state.iterations());
    subscription.cancel();
}
BENCHMARK(BM_RoadToHost<float>);
BENCHMARK(BM_RoadToHost<std::int16_t>);
