#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ProcessResources.h"
#include "StressSupport.h"
#include "capturing/system_audio/CoreAudioTapCapture.h"
#include "capturing/system_audio/SCKAudioCapture.h"
#include "platform/sim/SimScreen.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

constexpr auto kFlood = std::chrono::seconds(30);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;  // instrumented builds run several times slower
#else
constexpr int kSlowdown = 1;
#endif

// What a flood of commands left behind, and how the engine answered it.
struct FloodResult {
    std::size_t starts = 0;
    std::size_t peakRssBytes = 0;
    std::chrono::milliseconds lastStopAfterFlood{0};
    bool everyStopAnswered = false;
    std::size_t stopsSent = 0;
    AnswerCounter stopAnswers;  // may still count a stop answered twice after the flood
};

class MethodSwitch : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        microphone.machine().connect({"test-speakers", "Test Speakers", {}, {2}});
        flushMainQueue();
        platform::sim::simScreen().reset();
        installOnWriters(*engine, counting);
        engine->setConsoleLogLevel(Sonvar::ConsoleLogLevel::error);  // millions of info lines otherwise
    }

    // Four host threads send start and stop with no pause, each start with a new source as the host
    // facade makes them: of one method, or of a method picked at random. Then a last stop.
    FloodResult flood(bool randomMethod) {
        constexpr int threads = 4;
        AnswerCounter stopAnswers;
        std::atomic<std::size_t> stopsSent{0};
        std::atomic<std::size_t> starts{0};
        std::atomic<bool> done{false};
        std::vector<ProcessResources> samples;
        std::thread sampler([&] {
            while (!done.load()) {
                samples.push_back(ProcessResources::now());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a sampling rate, not a wait
            }
        });
        const auto until = std::chrono::steady_clock::now() + kFlood;
        onHostThreads(threads, [&](int t) {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            while (std::chrono::steady_clock::now() < until) {
                std::shared_ptr<SystemAudioCapture> source;
                if (!randomMethod || random() % 2 == 0) {
                    source = std::make_shared<CoreAudioTapCapture>();
                } else {
                    source = std::make_shared<SCKAudioCapture>();
                }
                // A flag of its own per start, so that the test's memory does not grow with the starts.
                engine->startCapture(std::move(source),
                                     [answered = std::make_shared<std::atomic<bool>>(false), this](bool) {
                                         if (answered->exchange(true)) ++doubledCompletions;
                                     });
                ++stopsSent;
                engine->stopCapture(stopAnswers.completion());
                if (starts.fetch_add(1) % 32 == 0) microphone.deliverBlock();
            }
        });
        const auto floodEnded = std::chrono::steady_clock::now();
        done = true;
        sampler.join();

        FloodResult result;
        result.starts = starts.load();
        result.peakRssBytes = peak(samples).rssBytes;
        result.stopsSent = stopsSent.load();
        result.stopAnswers = stopAnswers;
        result.everyStopAnswered = stopAnswers.waitFor(result.stopsSent, kPatience);
        result.lastStopAfterFlood =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - floodEnded);
        return result;
    }

    // After a last stop's completion nothing captures, and no block reaches the host any more.
    void expectAStopLeavesNothingCapturing() {
        auto stopped = std::make_shared<std::promise<void>>();
        auto answered = stopped->get_future();
        engine->stopCapture([stopped](bool) { stopped->set_value(); });
        ASSERT_EQ(answered.wait_for(kPatience), std::future_status::ready);
        const auto blocks = counting->mic.load() + counting->system.load();
        microphone.deliverBlock();
        flushMainQueue();
        ASSERT_TRUE(platform::Executor::shared().waitUntilIdle(kPatience));
        EXPECT_EQ(counting->mic.load() + counting->system.load(), blocks);
        for (const auto& source : engine->audioCaptureSources()) EXPECT_FALSE(source->isRunning());
        EXPECT_EQ(microphone.machine().runningSessionCount(), 0u);
        EXPECT_FALSE(microphoneChannelRunning());
        EXPECT_FALSE(systemChannelRunning());
    }

    std::shared_ptr<CountingDelegate> counting = std::make_shared<CountingDelegate>();
    std::atomic<std::size_t> doubledCompletions{0};
};

}  // namespace

// Each start with the other method replaces the listed system-audio source, which must then be stopped.
// Replacements come far faster than sources stop, so what the engine keeps for later must not grow with
// them: a flood that switches methods at random holds no more memory than one that keeps one method,
// and its stops are all answered soon after it ends.
TEST_F(MethodSwitch, StartsSwitchingMethodsAtRandomHoldMemoryAsStartsOfOneMethodDo) {
    const auto oneMethod = flood(false);
    const auto switching = flood(true);
    std::printf("[stress] one method: %zu starts, peak rss %zu KiB, last stop %lld ms after; "
                "switching: %zu starts, peak rss %zu KiB, last stop %lld ms after\n",
                oneMethod.starts, oneMethod.peakRssBytes / 1024,
                static_cast<long long>(oneMethod.lastStopAfterFlood.count()), switching.starts,
                switching.peakRssBytes / 1024, static_cast<long long>(switching.lastStopAfterFlood.count()));

    for (const auto& result : {oneMethod, switching}) {
        EXPECT_TRUE(result.everyStopAnswered);
        EXPECT_GT(result.starts, 1000u);
        EXPECT_LT(result.lastStopAfterFlood, std::chrono::seconds(5) * kSlowdown);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory and quarantine grow on their own; only a plain build measures ours.
    EXPECT_LE(switching.peakRssBytes, oneMethod.peakRssBytes + 20 * 1024 * 1024);
#endif
    EXPECT_EQ(doubledCompletions.load(), 0u);
    EXPECT_EQ(counting->badBlocks.load(), 0u);
    expectAStopLeavesNothingCapturing();
    // Everything has settled by now: a stop answered twice shows in the counts.
    for (const auto& result : {oneMethod, switching})
        EXPECT_EQ(result.stopAnswers.answered(), result.stopsSent);
}
