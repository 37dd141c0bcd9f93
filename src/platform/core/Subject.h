#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/Cancellable.h"
#include "platform/core/DispatchQueue.h"

namespace audrel::platform {

// Multicast subject. `send` delivers synchronously, on the sending thread, to the subscribers attached
// at that moment, in the order of sending; values sent while nobody listens are dropped; it never
// completes and cannot fail. A subscription lasts until its Cancellable is cancelled or destroyed.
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
        for (const auto& node : *list) {
            if (node->active.load(std::memory_order_acquire)) node->handler(value);
        }
    }

    [[nodiscard]] Cancellable sink(Handler handler) const {
        auto node = std::make_shared<Node>(std::move(handler));
        {
            std::lock_guard lock(state_->mutex);
            auto next = std::make_shared<List>(state_->list ? *state_->list : List{});
            next->push_back(node);
            state_->list = std::move(next);
        }
        return Cancellable([weakState = std::weak_ptr<State>(state_), weakNode = std::weak_ptr<Node>(node)] {
            auto node = weakNode.lock();
            if (!node) return;
            node->active.store(false, std::memory_order_release);
            if (auto state = weakState.lock()) state->remove(node.get());
        });
    }

    // Delivers on `queue` instead of the sending thread. A value still queued when the subscription is
    // cancelled is dropped.
    [[nodiscard]] Cancellable sinkOn(DispatchQueue& queue, Handler handler) const {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        auto shared = std::make_shared<Handler>(std::move(handler));
        Cancellable inner = sink([&queue, alive, shared](const T& value) {
            queue.async([alive, shared, value] {
                if (alive->load(std::memory_order_acquire)) (*shared)(value);
            });
        });
        auto holder = std::make_shared<Cancellable>(std::move(inner));
        return Cancellable([alive, holder] {
            alive->store(false, std::memory_order_release);
            holder->cancel();
        });
    }

    [[nodiscard]] Cancellable sinkOnMain(Handler handler) const {
        return sinkOn(DispatchQueue::main(), std::move(handler));
    }

    std::size_t subscriberCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->list ? state_->list->size() : 0;
    }

private:
    struct Node {
        explicit Node(Handler h) : handler(std::move(h)) {}
        Handler handler;
        std::atomic<bool> active{true};
    };
    using List = std::vector<std::shared_ptr<Node>>;
    struct State {
        std::mutex mutex;
        std::shared_ptr<const List> list;
        void remove(const Node* node) {
            std::lock_guard lock(mutex);
            if (!list) return;
            auto next = std::make_shared<List>();
            next->reserve(list->size());
            for (const auto& n : *list)
                if (n.get() != node) next->push_back(n);
            list = std::move(next);
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace audrel::platform
