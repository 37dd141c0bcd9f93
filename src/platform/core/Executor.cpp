#include "platform/core/Executor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace audrel::platform {

struct Executor::Impl {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Work> work;
    int idle = 0;

    void worker() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            const bool woke = ready.wait_for(lock, std::chrono::seconds(30), [&] { return !work.empty(); });
            --idle;
            if (!woke) return;  // retired after a quiet spell
            Work next = std::move(work.front());
            work.pop_front();
            lock.unlock();
            next();
            next = nullptr;  // release captures before going idle
            lock.lock();
        }
    }
};

Executor& Executor::shared() {
    // Never destroyed: background tasks may still run while the process exits.
    static Executor* instance = new Executor();
    return *instance;
}

Executor::Impl* Executor::impl() {
    static Impl* impl = new Impl();
    return impl;
}

void Executor::post(Work work) {
    Impl* p = impl();
    std::lock_guard lock(p->mutex);
    p->work.push_back(std::move(work));
    if (p->idle >= static_cast<int>(p->work.size())) {
        p->ready.notify_one();
    } else {
        std::thread([p] { p->worker(); }).detach();
    }
}

void runTask(std::function<void()> work) { Executor::shared().post(std::move(work)); }

}  // namespace audrel::platform
