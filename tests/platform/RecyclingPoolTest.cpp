/*
 * Checks RecyclingPool. Items given back on any thread are taken again instead of new ones being
 * made, and an item that is out keeps its pool alive. Under traffic through two serial queues, no
 * item is handed out a second time before it comes back, and no payload is changed while it is
 * out. Slot's out flag is how a consumer sees a double hand-out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/DispatchQueue.h"
#include "platform/core/RecyclingPool.h"

using audrel::platform::DispatchQueue;
using audrel::platform::RecyclingPool;

namespace {

struct Slot {
    // Set right after take and cleared just before give; if exchange finds it already set, the
    // same item was out twice.
    std::atomic<bool> out{false};
    std::vector<int> payload;
};
using Pool = RecyclingPool<Slot>;

}  // namespace

TEST(RecyclingPool, ItemsGivenBackElsewhereAreTakenAgainWithoutMakingNewOnes) {
    auto pool = std::make_shared<Pool>();
    std::vector<Pool::Item*> first;
    for (int i = 0; i < 4; ++i) first.push_back(pool->take());
    EXPECT_EQ(std::set<Pool::Item*>(first.begin(), first.end()).size(), 4u);
    std::thread([&] {
        for (auto* item : first) Pool::give(item);
    }).join();
    std::set<Pool::Item*> second;
    for (int i = 0; i < 4; ++i) second.insert(pool->take());
    // The same four addresses come back, and a size of 4 shows the pool made no fifth item.
    EXPECT_EQ(second, std::set<Pool::Item*>(first.begin(), first.end()));
    EXPECT_EQ(pool->size(), 4u);
    for (auto* item : second) Pool::give(item);
}

TEST(RecyclingPool, AnItemOutKeepsItsPoolAliveUntilItComesBack) {
    auto pool = std::make_shared<Pool>();
    const std::weak_ptr<Pool> watch = pool;
    auto* item = pool->take();
    item->value.payload.assign(100, 7);
    // The test drops its last pointer to the pool, yet the weak_ptr does not expire: the item
    // still out holds a reference to its pool until give.
    pool.reset();
    EXPECT_FALSE(watch.expired());
    Pool::give(item);
    EXPECT_TRUE(watch.expired());
}

// One taking thread hands items through serial queues to two consumers that give them back: no item is
// ever out twice at once, and every value arrives as it was written.
TEST(RecyclingPool, NoItemIsHandedOutAgainBeforeItCameBack) {
    auto pool = std::make_shared<Pool>();
    std::vector<std::shared_ptr<DispatchQueue>> queues{DispatchQueue::makeSerial("consumer-a"),
                                                       DispatchQueue::makeSerial("consumer-b")};
    constexpr int kRounds = 20000;
    std::atomic<int> doubled{0}, corrupted{0}, done{0};
    for (int i = 0; i < kRounds; ++i) {
        auto* item = pool->take();
        if (item->value.out.exchange(true)) doubled.fetch_add(1);
        item->value.payload.assign(8, i);
        // Items alternate between the two queues, so two consumers give items back at once while
        // this thread keeps taking.
        queues[i % 2]->async([item, &corrupted, &done, i] {
            for (int v : item->value.payload)
                if (v != i) corrupted.fetch_add(1);
            // The flag is cleared before give, because once given the item may be taken again at
            // once.
            item->value.out.store(false);
            Pool::give(item);
            done.fetch_add(1);
        });
    }
    // One empty sync per serial queue waits until every item posted to it has run.
    for (auto& queue : queues) queue->sync([] {});
    EXPECT_EQ(done.load(), kRounds);
    EXPECT_EQ(doubled.load(), 0);
    EXPECT_EQ(corrupted.load(), 0);
}
