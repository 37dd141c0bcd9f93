/*
 * Checks the dispatch layer by what it does. Serial queues run items one by one in posting order
 * and report themselves as current only inside their own items. A sync called from the queue
 * itself runs inline, and a sync rethrows what its block throws. A delayed item does not hold back
 * immediate ones, and a queue can be released from inside its own item. It also checks that
 * executor tasks may block on one another and that a repeating timer ticks on its queue until
 * invalidated. The tests wait through an empty sync or a future with a timeout, never a fixed
 * sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "platform/core/DispatchQueue.h"
#include "platform/core/Executor.h"
#include "platform/core/RepeatingTimer.h"

using namespace audrel::platform;
using namespace std::chrono_literals;

TEST(DispatchQueue, SerialQueueRunsItemsOneAtATimeInOrderAndKnowsItself) {
    auto q = DispatchQueue::makeSerial("AudioSessionQueue");
    EXPECT_EQ(q->label(), "AudioSessionQueue");
    std::vector<int> order;
    std::atomic<int> inside{0};
    bool overlapped = false, current = true;
    for (int i = 0; i < 100; ++i)
        q->async([&, i] {
            // fetch_add returns the count from before this item entered, so anything but zero
            // means another item was running at the same time; the plain bool and vector need no
            // lock only because the queue is serial.
            overlapped |= inside.fetch_add(1) != 0;
            current &= q->isCurrent() && DispatchQueue::current() == q.get();
            order.push_back(i);
            inside.fetch_sub(1);
        });
    // An empty sync on a serial queue returns only after every item posted before it has run,
    // which puts the reads below after all 100 items.
    q->sync([] {});
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(current);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(q->isCurrent());
}

TEST(DispatchQueue, SyncFromTheQueueItselfRunsInline) {
    auto q = DispatchQueue::makeSerial("q");
    bool ran = false;
    // The inner sync is made while the queue is already busy with the outer item, so it can finish
    // only by running inline instead of waiting for the queue to become free.
    q->sync([&] { q->sync([&] { ran = true; }); });
    EXPECT_TRUE(ran);
}

TEST(DispatchQueue, SyncPassesExceptionsToTheCaller) {
    auto q = DispatchQueue::makeSerial("q");
    EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    bool ran = false;
    q->sync([&] { ran = true; });  // the queue still works
    EXPECT_TRUE(ran);
}

TEST(DispatchQueue, ADelayedItemWaitsForItsTimeWithoutHoldingUpLaterImmediateOnes) {
    auto q = DispatchQueue::makeSerial("q");
    std::atomic<bool> farRan{false};
    // This item stays pending for the whole test; checking that it never ran shows that a
    // later-dated item is not run early.
    q->asyncAfter(std::chrono::hours(1), [&] { farRan = true; });
    std::promise<void> nearRan;
    q->asyncAfter(1ms, [&] { nearRan.set_value(); });
    // The sync flushes only what is due, so the 1 ms item gets up to 5 s through the future below.
    q->sync([] {});
    EXPECT_EQ(nearRan.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(farRan.load());
}

TEST(DispatchQueue, DestroyingAQueueFromItsOwnItemDoesNotDeadlock) {
    auto q = DispatchQueue::makeSerial("q");
    std::promise<void> done;
    auto* raw = q.get();
    // The closure holds the only shared_ptr, so q.reset() drops the queue while its own item runs;
    // raw is kept because q has been moved into the capture.
    raw->async([q = std::move(q), &done]() mutable {
        q.reset();
        done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(DispatchQueue, MainAndGlobalQueuesRunWorkOnTheirOwnThreads) {
    std::promise<bool> mainSeen, globalSeen;
    // isCurrent on the queue fetched again inside the item is true only if main() gives back the
    // queue that is running it; the same holds for global(QoS::utility) below.
    DispatchQueue::main().async([&] { mainSeen.set_value(DispatchQueue::main().isCurrent()); });
    DispatchQueue::global(QoS::utility).async(
        [&] { globalSeen.set_value(DispatchQueue::global(QoS::utility).isCurrent()); });
    EXPECT_TRUE(mainSeen.get_future().get());
    EXPECT_TRUE(globalSeen.get_future().get());
}

TEST(Executor, TasksMayBlockOnEachOtherWithoutStarving) {
    // Each task waits for the next one; a fixed-size pool would deadlock here.
    constexpr int n = 32;
    std::vector<std::promise<void>> started(n);
    std::promise<void> last;
    for (int i = 0; i < n; ++i)
        runTask([&, i] {
            // Task i sets its promise only after task i+1 has set its own, so task 31 finishes
            // first and task 0 last; all 32 must be alive at once, 31 of them blocked.
            if (i + 1 < n) started[i + 1].get_future().wait();
            started[i].set_value();
            if (i == 0) last.set_value();
        });
    EXPECT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RepeatingTimer, TicksOnItsQueueUntilInvalidated) {
    auto q = DispatchQueue::makeSerial("timer");
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
    bool onQueue = true;
    // The handler runs on q's thread while the test reads ticks on its own, so both sides go
    // through m.
    RepeatingTimer timer(*q, 5ms, [&] {
        std::lock_guard lock(m);
        onQueue &= q->isCurrent();
        ++ticks;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return ticks >= 3; }));
    }
    // Invalidating from inside q means no tick can be running at the same moment.
    q->sync([&] { timer.invalidate(); });
    int after;
    {
        std::lock_guard lock(m);
        after = ticks;
    }
    // Anything the queue still holds runs before this; the invalidated timer adds nothing.
    q->sync([] {});
    std::lock_guard lock(m);
    EXPECT_EQ(ticks, after);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(timer.isValid());
}
