#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/core/DispatchQueue.h"

namespace audrel::platform {

// Calls `tick` on `queue` every `interval` until invalidated or destroyed. Ticks are scheduled from
// the previous due time, so they do not drift with the work done in each tick. After invalidate()
// returns no new tick starts (a tick already running on the queue finishes).
class RepeatingTimer {
public:
    RepeatingTimer(DispatchQueue& queue, std::chrono::milliseconds interval, std::function<void()> tick);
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
