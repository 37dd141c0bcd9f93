#pragma once

#include <atomic>
#include <memory>
#include <vector>

namespace audrel::platform {

// Items that one thread hands out, again and again, to be given back by whichever thread is done with
// them, without a lock and without allocating once the pool holds as many items as are ever out at once
// (a delivery road: the audio thread fills an item, a consumer queue gives it back).
//
// take() belongs to one thread at a time. give() may be called from any thread, once per item taken. An
// item out keeps its pool alive, so an item still queued after its owner let the pool go comes home safely.
// Made with std::make_shared.
template <class T>
class RecyclingPool : public std::enable_shared_from_this<RecyclingPool<T>> {
public:
    struct Item {
        T value;

    private:
        friend class RecyclingPool;
        Item* next = nullptr;
        std::shared_ptr<RecyclingPool> home;  // while out
    };

    // An item whose value holds what its last user left in it; new only when none has come back.
    Item* take() {
        if (!ready_) ready_ = returned_.exchange(nullptr, std::memory_order_acquire);
        Item* item = ready_;
        if (item) {
            ready_ = item->next;
        } else {
            items_.push_back(std::make_unique<Item>());
            item = items_.back().get();
        }
        item->home = this->shared_from_this();
        return item;
    }

    // Gives `item` back to the pool it came from. The caller must not touch it afterwards.
    static void give(Item* item) {
        // Held to the end: the taking thread may reuse the item as soon as it is pushed, and the pool may
        // have no other owner left.
        const std::shared_ptr<RecyclingPool> home = std::move(item->home);
        Item* head = home->returned_.load(std::memory_order_relaxed);
        do {
            item->next = head;
        } while (!home->returned_.compare_exchange_weak(head, item, std::memory_order_release,
                                                        std::memory_order_relaxed));
    }

    // How many items the pool has made so far; taking thread only.
    std::size_t size() const { return items_.size(); }

private:
    // Pushed by give(), taken all at once by take(): only the taking thread removes, so the stack is free
    // of the ABA problem.
    std::atomic<Item*> returned_{nullptr};
    Item* ready_ = nullptr;                    // taking thread only
    std::vector<std::unique_ptr<Item>> items_;  // every item made; taking thread only
};

}  // namespace audrel::platform
