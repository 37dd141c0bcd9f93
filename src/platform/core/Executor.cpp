/*
 * Runs posted tasks on detached worker threads that are added on demand and leave when idle, with
 * every count guarded by Impl's one mutex. post queues a task and then wakes an idle worker,
 * spawns one below concurrencyLimit, or relies on a supervisor thread that adds workers up to
 * threadLimit only when no queued task was taken for a whole stallTimeout. TaskSequence runs its
 * own items one at a time, in post order, on the same pool.
 */
#include "platform/core/Executor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace audrel::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kQuietSpell = std::chrono::seconds(30);
constexpr auto kExtraWorkerIdle = std::chrono::seconds(1);

thread_local bool onWorker = false;

}  // namespace

struct Executor::Impl {
    mutable std::mutex mutex;
    std::condition_variable ready;         // work for idle workers
    std::condition_variable stalled;       // the supervisor's wake-up
    mutable std::condition_variable idleChanged;
    std::deque<Work> work;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t busy = 0;
    std::size_t peak = 0;
    std::uint64_t taken = 0;  // tasks taken so far: progress, as the supervisor sees it
    bool supervising = false;

    void spawnLocked() {
        ++threads;
        peak = std::max(peak, threads);
        std::thread([this] { worker(); }).detach();
    }

    void worker() {
        onWorker = true;
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            // Workers above concurrencyLimit can only come from the supervisor; they leave after
            // one idle second, so a pool grown for a stall shrinks quickly.
            const auto patience = threads > concurrencyLimit() ? kExtraWorkerIdle : kQuietSpell;
            const bool woke = ready.wait_for(lock, patience, [&] { return !work.empty(); });
            --idle;
            if (!woke) {
                --threads;
                idleChanged.notify_all();
                return;
            }
            Work next = std::move(work.front());
            work.pop_front();
            ++taken;
            ++busy;
            lock.unlock();
            next();
            next = nullptr;  // release captures before going idle
            lock.lock();
            --busy;
            // Only the last busy worker, finding the queue empty, wakes waitUntilIdle, since that
            // is the one state it waits for.
            if (busy == 0 && work.empty()) idleChanged.notify_all();
        }
    }

    // Adds a worker when every worker stayed blocked while work waited for a whole stall timeout.
    void supervise() {
        std::unique_lock lock(mutex);
        for (;;) {
            // With no work or some idle worker there is nothing to supervise; after 30 seconds of
            // that the supervisor exits and clears supervising, so a later saturated post starts a
            // new one.
            if (work.empty() || idle > 0) {
                if (!stalled.wait_for(lock, kQuietSpell, [&] { return !work.empty() && idle == 0; })) {
                    supervising = false;
                    return;
                }
            }
            // Progress is judged by taken: if it stays unchanged for stallTimeout while work waits
            // and no worker is idle, all workers are taken as blocked and one more is added.
            const auto seen = taken;
            stalled.wait_for(lock, stallTimeout, [&] { return work.empty() || idle > 0 || taken != seen; });
            if (!work.empty() && idle == 0 && taken == seen && threads < threadLimit()) spawnLocked();
        }
    }
};

Executor::Executor() : impl_(new Impl()) {}

Executor& Executor::shared() {
    // Never destroyed: background tasks may still run while the process exits.
    static Executor* instance = new Executor();
    return *instance;
}

std::size_t Executor::concurrencyLimit() {
    // Never below 8, even where hardware_concurrency reports 0; 6 hardware threads give 12.
    static const std::size_t limit = std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency());
    return limit;
}

std::size_t Executor::threadLimit() { return 256; }

void Executor::post(Work work) {
    Impl& p = *impl_;
    std::lock_guard lock(p.mutex);
    // A worker that posts usually waits for what it posted: that goes first.
    if (onWorker) {
        p.work.push_front(std::move(work));
    } else {
        p.work.push_back(std::move(work));
    }
    // The new task is already queued: with 2 idle workers and 2 queued tasks one notify is enough;
    // with 0 idle and 3 threads under a limit of 8, a worker is spawned.
    if (p.idle >= p.work.size()) {
        p.ready.notify_one();
    } else if (p.threads < concurrencyLimit()) {
        p.spawnLocked();
    } else if (!p.supervising) {
        p.supervising = true;
        std::thread([&p] { p.supervise(); }).detach();
    } else {
        p.stalled.notify_one();
    }
}

std::size_t Executor::threadCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->threads;
}

std::size_t Executor::peakThreadCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peak;
}

void Executor::resetPeakThreadCount() {
    std::lock_guard lock(impl_->mutex);
    impl_->peak = impl_->threads;
}

bool Executor::waitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->idleChanged.wait_for(lock, timeout, [&] { return impl_->busy == 0 && impl_->work.empty(); });
}

void runTask(std::function<void()> work) { Executor::shared().post(std::move(work)); }

struct TaskSequence::Core {
    std::mutex mutex;
    std::deque<Work> work;
    bool draining = false;

    static void drain(const std::shared_ptr<Core>& core) {
        for (;;) {
            Work next;
            {
                std::lock_guard lock(core->mutex);
                if (core->work.empty()) {
                    core->draining = false;
                    return;
                }
                next = std::move(core->work.front());
                core->work.pop_front();
            }
            next();
        }
    }
};

TaskSequence::TaskSequence() : core_(std::make_shared<Core>()) {}

void TaskSequence::post(Work work) {
    {
        std::lock_guard lock(core_->mutex);
        core_->work.push_back(std::move(work));
        // A drain already running will reach this item; one drain at a time keeps the items serial
        // and in order.
        if (core_->draining) return;
        core_->draining = true;
    }
    runTask([core = core_] { Core::drain(core); });
}

}  // namespace audrel::platform
