#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "ProcessResources.h"
#include "StressSupport.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

class EngineCycles : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        installOnWriters(*engine, counting);
        engine->setConsoleLogLevel(Sonvar::ConsoleLogLevel::error);  // thousands of info lines otherwise
    }

    // One whole cycle: start, first block and completion, system audio running and delivering, stop,
    // and the stop's work finished (the sample logger is stopped after each source and at the end).
    void cycle(std::size_t index) {
        const auto id = ledger.issue();
        startRequested = true;
        engine->startCapture(tap, ledger.completion(id));
        ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); })) << "cycle " << index;
        microphone.deliverBlock();
        ASSERT_TRUE(ledger.waitForAll({id}, kPatience)) << "cycle " << index;
        ASSERT_TRUE(eventually([&] { return tap->isRunning() && systemChannelRunning(); })) << "cycle " << index;
        const auto micBlocks = counting->mic.load();
        tap->publishBlock(SampleBlock(512, 0.5f));
        microphone.deliverBlock();
        tap->drain();
        // A block still on its way when the stop cancels the subscription is dropped by design.
        ASSERT_TRUE(eventually([&] { return counting->mic.load() > micBlocks; })) << "cycle " << index;

        const auto stopsBefore = sampleLoggerStops.load();
        const auto stopId = ledger.issue();
        startRequested = false;
        engine->stopCapture(ledger.completion(stopId));
        ASSERT_TRUE(ledger.waitForAll({stopId}, kPatience)) << "cycle " << index;
        ASSERT_TRUE(eventually([&] { return sampleLoggerStops.load() >= stopsBefore + 3; })) << "cycle " << index;
    }

    std::shared_ptr<CountingDelegate> counting = std::make_shared<CountingDelegate>();
    std::shared_ptr<TapSource> tap = std::make_shared<TapSource>();
    CompletionLedger ledger;
};

}  // namespace

// Memory, threads and descriptors stay flat over 2000 start/stop cycles with blocks flowing: compared as
// the peaks of cycles 200-500 against those of cycles 1700-2000.
TEST_F(EngineCycles, TwoThousandStartStopCyclesHoldResourcesFlat) {
    constexpr std::size_t cycles = 2000, window = 300, warmUp = 200;
    std::vector<ProcessResources> first, last;
    for (std::size_t i = 0; i < cycles; ++i) {
        ASSERT_NO_FATAL_FAILURE(cycle(i));
        if (i % 10 != 0) continue;
        if (i >= warmUp && i < warmUp + window) first.push_back(ProcessResources::now());
        if (i >= cycles - window) last.push_back(ProcessResources::now());
    }
    const auto a = peak(first), b = peak(last);
    std::printf("[stress] first: rss %zu KiB, threads %zu, fds %zu; last: rss %zu KiB, threads %zu, fds %zu\n",
                a.rssBytes / 1024, a.threads, a.descriptors, b.rssBytes / 1024, b.threads, b.descriptors);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory and quarantine grow on their own; only a plain build measures ours.
    EXPECT_LE(b.rssBytes, a.rssBytes + 2 * 1024 * 1024);
#endif
    EXPECT_LE(b.threads, a.threads + 2);
    EXPECT_LE(b.descriptors, a.descriptors);

    EXPECT_EQ(ledger.doubled(), 0u);
    EXPECT_EQ(ledger.called(), 2 * cycles);
    EXPECT_EQ(counting->mic.load(), 2 * cycles);
    EXPECT_EQ(counting->system.load(), cycles);
    EXPECT_EQ(counting->badBlocks.load(), 0u);
}
