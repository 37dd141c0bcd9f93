#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/Executor.h"

using namespace audrel::platform;
using namespace std::chrono_literals;

namespace {

// Runs `work` on the executor and waits for it, as the capture sources' blocking calls do.
void runAndWait(std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    runTask([work = std::move(work), done] {
        work();
        done->set_value();
    });
    finished.get();
}

// Counts down to zero; waiters wake when it gets there.
class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    void countDown() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) zero_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return zero_.wait_for(lock, timeout, [&] { return count_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    int count_;
};

}  // namespace

TEST(Executor, ABurstOfTasksThatEachWaitForAnInnerTaskStaysWithinTheConcurrencyLimit) {
    auto& executor = Executor::shared();
    ASSERT_TRUE(executor.waitUntilIdle(10s));
    executor.resetPeakThreadCount();
    // Workers an earlier stall added may still be about; they are reused, not added to.
    const auto allowed = std::max(executor.threadCount(), Executor::concurrencyLimit()) + 2;

    // Four host threads post 200 tasks each; every task posts an inner one and waits for it.
    constexpr int kHosts = 4;
    constexpr int kTasksEach = 200;
    Latch finished(kHosts * kTasksEach);
    std::atomic<int> inner{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < kHosts; ++h)
        hosts.emplace_back([&] {
            for (int i = 0; i < kTasksEach; ++i)
                runTask([&] {
                    runAndWait([&] { ++inner; });
                    finished.countDown();
                });
        });
    for (auto& host : hosts) host.join();
    ASSERT_TRUE(finished.wait());
    EXPECT_EQ(inner.load(), kHosts * kTasksEach);
    // Workers beyond the limit come only from a stall, which a quick inner task does not cause here.
    EXPECT_LE(executor.peakThreadCount(), allowed);
}

TEST(Executor, MoreTasksWaitingForEachOtherThanTheLimitAllowsStillFinish) {
    // Every task waits until all of them are running at once: the pool must grow past its limit.
    const int n = static_cast<int>(Executor::concurrencyLimit()) + 4;
    Latch allRunning(n);
    Latch finished(n);
    for (int i = 0; i < n; ++i)
        runTask([&] {
            allRunning.countDown();
            allRunning.wait();
            finished.countDown();
        });
    EXPECT_TRUE(finished.wait());
    EXPECT_LE(Executor::shared().threadCount(), Executor::threadLimit());
}

TEST(Executor, WaitUntilIdleReturnsOnceQueuedAndRunningTasksAreDone) {
    std::promise<void> release;
    auto opened = release.get_future().share();
    std::atomic<bool> done{false};
    runTask([opened, &done] {
        opened.wait();
        done = true;
    });
    EXPECT_FALSE(Executor::shared().waitUntilIdle(20ms));
    release.set_value();
    EXPECT_TRUE(Executor::shared().waitUntilIdle(10s));
    EXPECT_TRUE(done.load());
}

TEST(TaskSequence, RunsItsWorkOneAtATimeInTheOrderPosted) {
    TaskSequence sequence;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    Latch finished(200);
    std::vector<std::thread> posters;
    for (int t = 0; t < 2; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                sequence.post([&, t, i] {
                    if (running++ != 0) ++overlaps;
                    {
                        std::lock_guard lock(mutex);
                        order.push_back(t * 1000 + i);
                    }
                    --running;
                    finished.countDown();
                });
        });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(finished.wait());
    EXPECT_EQ(overlaps.load(), 0);
    // Each poster's items keep their order.
    std::lock_guard lock(mutex);
    int last[2] = {-1, -1};
    for (int v : order) {
        const int t = v / 1000;
        EXPECT_LT(last[t], v % 1000);
        last[t] = v % 1000;
    }
}
