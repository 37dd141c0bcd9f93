#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/core/DispatchQueue.h"

namespace audrel::platform {

// Calls `tick` on `queue` every `interval` until invalidated or destroyed. Ticks are scheduled from
// the previous due time, so they do not drift with the work done in each tick. Ticks missed while the
// queue was held are not made up: the late tick runs once and the next one comes a full interval after
// it. After invalidate() returns no new tick starts (a tick already running on the queue finishes).
class RepeatingTimer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `now` (the steady clock when empty) is what due times are measured against.
    RepeatingTimer(DispatchQueue& queue, std::chrono::milliseconds interval, std::function<void()> tick,
                   Clock now = {});
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void invalidate();
    bool isValid() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace audrel::platform
