/*
 * Drives a repeating tick through a State held only by the timer; queued callbacks reach it by
 * weak pointer, so once the timer is gone the next callback stops. The constructor takes the first
 * due time from the clock and schedules; each callback ticks, then schedules the next one from the
 * previous due time.
 */
#include "platform/core/RepeatingTimer.h"

#include <atomic>

namespace audrel::platform {

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
    DispatchQueue& queue;
    std::chrono::milliseconds interval;
    std::function<void()> tick;
    Clock now;
    std::atomic<bool> valid{true};
    std::chrono::steady_clock::time_point due;

    State(DispatchQueue& q, std::chrono::milliseconds i, std::function<void()> t, Clock n)
        : queue(q), interval(i), tick(std::move(t)), now(std::move(n)) {}

    void schedule() {
        const auto current = now();
        due += interval;
        // The next tick is overdue already: ticks were missed, and running each would only repeat this one.
        if (due <= current) due = current + interval;
        const auto delay = due - current;
        queue.asyncAfter(delay, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || !self->valid.load(std::memory_order_acquire)) return;
            self->tick();
            // Checked again because the tick itself may have invalidated the timer.
            if (self->valid.load(std::memory_order_acquire)) self->schedule();
        });
    }
};

RepeatingTimer::RepeatingTimer(DispatchQueue& queue, std::chrono::milliseconds interval,
                               std::function<void()> tick, Clock now)
    : state_(std::make_shared<State>(queue, interval, std::move(tick),
                                     now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); }))) {
    state_->due = state_->now();
    state_->schedule();
}

RepeatingTimer::~RepeatingTimer() { invalidate(); }

void RepeatingTimer::invalidate() { state_->valid.store(false, std::memory_order_release); }

bool RepeatingTimer::isValid() const { return state_->valid.load(std::memory_order_acquire); }

}  // namespace audrel::platform
