#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "ProcessResources.h"
#include "StressSupport.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

class BackToBackCommands : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        installOnWriters(*engine, counting);
        engine->setConsoleLogLevel(Sonvar::ConsoleLogLevel::error);  // thousands of info lines otherwise
    }

    std::shared_ptr<CountingDelegate> counting = std::make_shared<CountingDelegate>();
    std::shared_ptr<TapSource> tap = std::make_shared<TapSource>();
    CompletionLedger ledger;
};

}  // namespace

// Four host threads send start and stop with no pause for four seconds: the commands come far faster
// than sources start and stop, so work the engine keeps for later must not pile up. Memory stays flat
// (the second second's peak against the last second's), and every stop is answered soon after the
// commands end rather than after a backlog.
TEST_F(BackToBackCommands, FourThreadsStartingAndStoppingWithNoPauseHoldMemoryFlat) {
    constexpr int threads = 4;
    const auto begin = std::chrono::steady_clock::now();
    const auto until = begin + std::chrono::seconds(4);
    std::atomic<bool> done{false};
    std::vector<ProcessResources> early, late;
    std::thread sampler([&] {
        while (!done.load()) {
            const auto elapsed = std::chrono::steady_clock::now() - begin;
            if (elapsed >= std::chrono::seconds(1) && elapsed < std::chrono::seconds(2))
                early.push_back(ProcessResources::now());
            if (elapsed >= std::chrono::seconds(3)) late.push_back(ProcessResources::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a sampling rate, not a wait
        }
    });

    // Counters rather than a ledger: the test's own memory must not grow with the commands.
    AnswerCounter stopAnswers;
    std::atomic<std::size_t> stopsSent{0};
    std::atomic<std::size_t> commands{0};
    onHostThreads(threads, [&](int) {
        while (std::chrono::steady_clock::now() < until) {
            engine->startCapture(tap, nullptr);
            ++stopsSent;
            engine->stopCapture(stopAnswers.completion());
            if (commands.fetch_add(2) % 64 == 0) microphone.deliverBlock();
        }
    });
    const auto commandsEnded = std::chrono::steady_clock::now();
    done = true;
    sampler.join();

    ASSERT_TRUE(stopAnswers.waitFor(stopsSent.load(), std::chrono::seconds(20)))
        << stopAnswers.answered() << " of " << stopsSent.load() << " stops answered";
    const auto settled = std::chrono::steady_clock::now() - commandsEnded;
    flushMainQueue();

    const auto a = peak(early), b = peak(late);
    std::printf("[stress] %zu commands; rss %zu KiB in second 2, %zu KiB in second 4; stops settled %lld ms after\n",
                commands.load(), a.rssBytes / 1024, b.rssBytes / 1024,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(settled).count()));
    EXPECT_GT(commands.load(), 10000u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory and quarantine grow on their own; only a plain build measures ours.
    EXPECT_LE(b.rssBytes, a.rssBytes + 8 * 1024 * 1024);
    // A backlog shows as stops still being worked through long after the last command.
    EXPECT_LT(settled, std::chrono::seconds(2));
#endif
    EXPECT_EQ(counting->badBlocks.load(), 0u);

    // Whatever ran last, a final stop leaves nothing capturing.
    const auto last = ledger.issue();
    engine->stopCapture(ledger.completion(last));
    ASSERT_TRUE(ledger.waitForAll({last}, kPatience));
    EXPECT_TRUE(eventually([&] {
        return !tap->isRunning() && microphone.machine().runningSessionCount() == 0 && !microphoneChannelRunning() &&
               !systemChannelRunning();
    }));
}
