#include <gtest/gtest.h>

#include <chrono>

#include "ManualQueue.h"
#include "platform/core/RepeatingTimer.h"

using namespace audrel::platform;
using namespace std::chrono_literals;
using audrel::test::ManualQueue;

namespace {

// The timer on a queue the test drives, against a clock the test moves: holding the queue is simply
// not running it while the clock goes on.
class RepeatingTimerClockTest : public testing::Test {
protected:
    static constexpr std::chrono::milliseconds kInterval = 2000ms;

    // Runs the queue for as long as it holds a tick whose time has come; returns the ticks that ran.
    int runDueTicks() {
        const int before = ticks;
        while (!queue.pendingDelays().empty() && queue.pendingDelays().front() <= DispatchQueue::Duration::zero())
            queue.runPending();
        return ticks - before;
    }
    // The queue runs its item now: whatever was pending is due (its delay has passed).
    int runHeldTick() {
        const int before = ticks;
        queue.runPending();
        return ticks - before + runDueTicks();
    }
    DispatchQueue::Duration nextDelay() const {
        const auto delays = queue.pendingDelays();
        EXPECT_EQ(delays.size(), 1u);
        return delays.empty() ? DispatchQueue::Duration::zero() : delays.front();
    }

    ManualQueue queue;
    std::chrono::steady_clock::time_point now{};
    int ticks = 0;
    RepeatingTimer timer{queue, kInterval, [this] { ++ticks; }, [this] { return now; }};
};

TEST_F(RepeatingTimerClockTest, TicksOnTimeKeepTheirPeriodWithoutDrift) {
    EXPECT_EQ(nextDelay(), kInterval);
    now += kInterval + 5ms;  // a little late
    EXPECT_EQ(runHeldTick(), 1);
    EXPECT_EQ(nextDelay(), kInterval - 5ms);
}

TEST_F(RepeatingTimerClockTest, TicksMissedWhileTheQueueWasHeldComeAsOneThenTheRegularPeriod) {
    now += 3 * kInterval + kInterval / 2;  // three ticks fell due while the queue was held
    EXPECT_EQ(runHeldTick(), 1);
    EXPECT_EQ(nextDelay(), kInterval);
    now += kInterval;
    EXPECT_EQ(runHeldTick(), 1);
    EXPECT_EQ(nextDelay(), kInterval);
}

TEST_F(RepeatingTimerClockTest, ALateTickThatMissedNoOtherKeepsTheSchedule) {
    now += kInterval + kInterval / 2;
    EXPECT_EQ(runHeldTick(), 1);
    EXPECT_EQ(nextDelay(), kInterval / 2);
}

}  // namespace
