#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace audrel::platform {

// Owns one subscription: cancels it when told to or when destroyed. Move-only.
//
// Cancelling closes the subscription (no delivery starts any more, values still queued for it are
// dropped) and then waits until no delivery of it is running on another thread, so that whatever the
// handler uses may be torn down once cancel() returns. A handler may cancel its own subscription: the
// delivery the calling thread is inside of is not waited for. Waiting for a handler that itself waits
// for the cancelling thread would deadlock; close() alone never waits, for callers that hold a lock a
// handler may need (the later cancel() or destruction then does the waiting).
class Cancellable {
public:
    // What a subscription source implements.
    class Subscription {
    public:
        virtual ~Subscription() = default;
        // Idempotent and non-blocking: no delivery starts after it returns.
        virtual void close() noexcept = 0;
        // Returns once no delivery is running, except those the calling thread is inside of.
        virtual void awaitIdle() noexcept = 0;
    };

    Cancellable() = default;
    explicit Cancellable(std::shared_ptr<Subscription> subscription) : subscription_(std::move(subscription)) {}
    // A subscription that ends by calling `onCancel` once (it has no deliveries of its own to wait for).
    explicit Cancellable(std::function<void()> onCancel);
    Cancellable(Cancellable&& other) noexcept
        : subscription_(std::move(other.subscription_)), closed_(std::exchange(other.closed_, false)) {}
    Cancellable& operator=(Cancellable&& other) noexcept {
        if (this != &other) {
            cancel();
            subscription_ = std::move(other.subscription_);
            closed_ = std::exchange(other.closed_, false);
        }
        return *this;
    }
    Cancellable(const Cancellable&) = delete;
    Cancellable& operator=(const Cancellable&) = delete;
    ~Cancellable() { cancel(); }

    void cancel() noexcept {
        if (auto subscription = std::exchange(subscription_, nullptr)) {
            subscription->close();
            subscription->awaitIdle();
        }
        closed_ = false;
    }
    void close() noexcept {
        if (subscription_) subscription_->close();
        closed_ = true;
    }
    // Holds a subscription that has not been closed.
    bool isActive() const { return subscription_ && !closed_; }
    // The subscription held, for the source that made it to recognise.
    Subscription* subscription() const { return closed_ ? nullptr : subscription_.get(); }

private:
    std::shared_ptr<Subscription> subscription_;
    bool closed_ = false;
};

namespace detail {
class CallbackSubscription final : public Cancellable::Subscription {
public:
    explicit CallbackSubscription(std::function<void()> onCancel) : onCancel_(std::move(onCancel)) {}
    void close() noexcept override {
        if (auto f = std::exchange(onCancel_, nullptr)) f();
    }
    void awaitIdle() noexcept override {}

private:
    std::function<void()> onCancel_;
};
}  // namespace detail

inline Cancellable::Cancellable(std::function<void()> onCancel)
    : subscription_(std::make_shared<detail::CallbackSubscription>(std::move(onCancel))) {}

}  // namespace audrel::platform
