#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/core/DispatchQueue.h"

namespace audrel::test {

// A queue that runs nothing by itself: the test runs what is pending, as if each item's time had
// come. It keeps the delay every item asked for, so tests check timing without waiting for it.
class ManualQueue final : public platform::DispatchQueue {
public:
    ManualQueue() : DispatchQueue("test.manual", platform::QoS::defaultPriority) {}

    void async(Work work) override { asyncAfter(Duration::zero(), std::move(work)); }

    void asyncAfter(Duration delay, Work work) override {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{delay, std::move(work)});
    }

    // Runs the items pending now, in submission order; items they submit stay pending.
    void runPending() {
        std::vector<Item> due;
        {
            std::lock_guard lock(mutex_);
            due.swap(items_);
        }
        for (auto& item : due) item.work();
    }

    std::vector<Duration> pendingDelays() const {
        std::lock_guard lock(mutex_);
        std::vector<Duration> delays;
        for (const auto& item : items_) delays.push_back(item.delay);
        return delays;
    }

private:
    struct Item {
        Duration delay;
        Work work;
    };
    mutable std::mutex mutex_;
    std::vector<Item> items_;
};

}  // namespace audrel::test
