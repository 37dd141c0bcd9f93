#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/Cancellable.h"
#include "platform/core/DispatchQueue.h"

namespace audrel::platform {

namespace detail {

// Counts the deliveries running through one subscription, so that cancelling can wait for them.
class DeliveryGate {
    // The gates of the deliveries the calling thread is inside of, innermost last. It grows only
    // with the nesting depth, so delivering does not allocate once that depth has been seen.
    static std::vector<const DeliveryGate*>& entered() noexcept {
        thread_local std::vector<const DeliveryGate*> gates;
        return gates;
    }

public:
    // True when the delivery may run; the caller then leaves once it is done.
    bool enter() noexcept {
        running_.fetch_add(1);
        if (!closed_.load()) return true;
        leave();
        return false;
    }
    void leave() noexcept {
        running_.fetch_sub(1);
        if (closed_.load()) running_.notify_all();
    }
    void close() noexcept { closed_.store(true); }
    bool isClosed() const noexcept { return closed_.load(); }
    // Waits for the deliveries of other threads; the calling thread's own ones (a handler cancelling its
    // own subscription) are still on its stack and cannot end first.
    void awaitIdle() const noexcept {
        const auto& mine = entered();
        const auto own = static_cast<int>(std::count(mine.begin(), mine.end(), this));
        for (int n = running_.load(); n > own; n = running_.load()) running_.wait(n);
    }

    // One delivery through a gate on this thread, for as long as it is in scope.
    class Delivery {
    public:
        explicit Delivery(DeliveryGate& gate) : gate_(gate), entered_(gate.enter()) {
            if (entered_) entered().push_back(&gate);
        }
        ~Delivery() {
            if (!entered_) return;
            entered().pop_back();
            gate_.leave();
        }
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;
        explicit operator bool() const noexcept { return entered_; }

    private:
        DeliveryGate& gate_;
        bool entered_;
    };

private:
    // Sequentially consistent on purpose: a delivery that finds the gate open is seen by awaitIdle().
    std::atomic<bool> closed_{false};
    mutable std::atomic<int> running_{0};
};

}  // namespace detail

// Multicast subject. `send` delivers synchronously, on the sending thread, to the subscribers attached
// at that moment, in the order of sending; values sent while nobody listens are dropped; it never
// completes and cannot fail. A subscription lasts until its Cancellable is cancelled or destroyed;
// once cancel() has returned its handler is neither running on another thread nor called again.
//
// Sending takes a snapshot of the subscriber list (one reference-count increment, no allocation), so
// a handler may subscribe or cancel, itself included, while it runs.
template <class T>
class PassthroughSubject {
public:
    using Handler = std::function<void(const T&)>;

    PassthroughSubject() : state_(std::make_shared<State>()) {}
    PassthroughSubject(const PassthroughSubject&) = delete;
    PassthroughSubject& operator=(const PassthroughSubject&) = delete;

    void send(const T& value) const {
        std::shared_ptr<const List> list;
        {
            std::lock_guard lock(state_->mutex);
            list = state_->list;
        }
        if (!list) return;
        for (const auto& entry : *list) {
            const detail::DeliveryGate::Delivery delivery(entry.slot->gate);
            if (delivery) (*entry.handler)(value);
        }
    }

    [[nodiscard]] Cancellable sink(Handler handler) const {
        auto slot = std::make_shared<Slot>(state_);
        state_->add(Entry{slot, std::make_shared<const Handler>(std::move(handler))});
        return Cancellable(std::move(slot));
    }

    // Makes `subscription` deliver to `handler` from now on. When it holds a subscription of this
    // subject, the handler takes the old one's place in one step: every value sent is handled by
    // exactly one of the two (a send already under way may still finish with the old one). Otherwise
    // `subscription` becomes a new subscription, and what it held is returned, closed, for the caller
    // to release where waiting for its handler is safe.
    [[nodiscard]] Cancellable resubscribe(Cancellable& subscription, Handler handler) const {
        auto next = std::make_shared<const Handler>(std::move(handler));
        if (auto* slot = dynamic_cast<Slot*>(subscription.subscription()); slot && state_->replace(*slot, next))
            return {};
        Cancellable displaced = std::move(subscription);
        displaced.close();
        auto slot = std::make_shared<Slot>(state_);
        state_->add(Entry{slot, std::move(next)});
        subscription = Cancellable(std::move(slot));
        return displaced;
    }

    // Delivers on `queue` instead of the sending thread. A value still queued when the subscription is
    // cancelled is dropped; cancelling waits for a delivery already running on the queue.
    [[nodiscard]] Cancellable sinkOn(DispatchQueue& queue, Handler handler) const {
        auto slot = std::make_shared<Slot>(state_);
        auto target = std::make_shared<const Handler>(std::move(handler));
        // The queued item goes through the same gate as the hand-over, so closing covers both.
        auto post = [&queue, weakSlot = std::weak_ptr<Slot>(slot), target](const T& value) {
            queue.async([weakSlot, target, value] {
                const auto owner = weakSlot.lock();
                if (!owner) return;
                const detail::DeliveryGate::Delivery delivery(owner->gate);
                if (delivery) (*target)(value);
            });
        };
        state_->add(Entry{slot, std::make_shared<const Handler>(std::move(post))});
        return Cancellable(std::move(slot));
    }

    [[nodiscard]] Cancellable sinkOnMain(Handler handler) const {
        return sinkOn(DispatchQueue::main(), std::move(handler));
    }

    std::size_t subscriberCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->list ? state_->list->size() : 0;
    }

private:
    struct State;
    struct Slot final : Cancellable::Subscription {
        explicit Slot(const std::shared_ptr<State>& owner) : state(owner) {}
        void close() noexcept override {
            gate.close();
            if (auto owner = state.lock()) owner->remove(this);
        }
        void awaitIdle() noexcept override { gate.awaitIdle(); }

        const std::weak_ptr<State> state;
        detail::DeliveryGate gate;
    };
    struct Entry {
        std::shared_ptr<Slot> slot;
        std::shared_ptr<const Handler> handler;
    };
    using List = std::vector<Entry>;
    struct State {
        std::mutex mutex;
        std::shared_ptr<const List> list;

        void add(Entry entry) {
            std::lock_guard lock(mutex);
            auto next = std::make_shared<List>(list ? *list : List{});
            next->push_back(std::move(entry));
            list = std::move(next);
        }
        void remove(const Slot* slot) {
            std::lock_guard lock(mutex);
            if (!list) return;
            auto next = std::make_shared<List>();
            next->reserve(list->size());
            for (const auto& e : *list)
                if (e.slot.get() != slot) next->push_back(e);
            list = std::move(next);
        }
        // Swaps the handler of `slot` in place; false when `slot` is not one of this subject's.
        bool replace(const Slot& slot, const std::shared_ptr<const Handler>& handler) {
            std::lock_guard lock(mutex);
            if (!list || slot.gate.isClosed()) return false;
            auto next = std::make_shared<List>(*list);
            for (auto& e : *next) {
                if (e.slot.get() != &slot) continue;
                e.handler = handler;
                list = std::move(next);
                return true;
            }
            return false;
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace audrel::platform
