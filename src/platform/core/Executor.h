#pragma once

#include <functional>

namespace audrel::platform {

// The shared background executor: a thread pool that grows when every worker is busy, so a task may
// block on a platform completion without starving other tasks. Idle workers retire after a while.
class Executor {
public:
    using Work = std::function<void()>;
    static Executor& shared();
    void post(Work work);

private:
    Executor() = default;
    struct Impl;
    Impl* impl();
};

// Fire-and-forget background task on the shared executor.
void runTask(std::function<void()> work);

}  // namespace audrel::platform
