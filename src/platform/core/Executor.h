#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace audrel::platform {

// The shared background executor: a thread pool for fire-and-forget tasks.
//
// It runs up to `concurrencyLimit()` workers. Work posted beyond that waits for a free worker, so a
// burst of tasks does not turn into a burst of threads. Tasks may still block on one another: work
// that a worker posts (typically the inner half of a "run there and wait" call) is taken before work
// posted from outside, and when every worker has been blocked with work waiting for
// `stallTimeout`, one more worker is added (up to `threadLimit()`), so a chain of waiting tasks
// always makes progress. Workers beyond the limit leave soon after they fall idle, the others after a
// quiet spell.
class Executor {
public:
    using Work = std::function<void()>;
    static constexpr std::chrono::milliseconds stallTimeout{50};

    static Executor& shared();
    void post(Work work);

    static std::size_t concurrencyLimit();
    static std::size_t threadLimit();
    // Observability for tests and diagnostics.
    std::size_t threadCount() const;
    std::size_t peakThreadCount() const;
    void resetPeakThreadCount();
    // Waits until no task is queued or running; false when that did not happen within `timeout`.
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    Executor();
    Impl* impl_;
};

// Fire-and-forget background task on the shared executor.
void runTask(std::function<void()> work);

// Runs its work one item at a time, in the order posted, on the shared executor's threads; it holds a
// thread only while it has work. Items still queued when the sequence is destroyed still run.
class TaskSequence {
public:
    using Work = std::function<void()>;
    TaskSequence();
    TaskSequence(const TaskSequence&) = delete;
    TaskSequence& operator=(const TaskSequence&) = delete;

    void post(Work work);

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace audrel::platform
