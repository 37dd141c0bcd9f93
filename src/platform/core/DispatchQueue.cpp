#include "platform/core/DispatchQueue.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/Executor.h"

namespace audrel::platform {

namespace {

thread_local const DispatchQueue* currentQueue = nullptr;

struct CurrentScope {
    const DispatchQueue* saved;
    explicit CurrentScope(const DispatchQueue* q) : saved(std::exchange(currentQueue, q)) {}
    ~CurrentScope() { currentQueue = saved; }
};

class SerialQueue final : public DispatchQueue {
public:
    SerialQueue(std::string label, QoS qos) : DispatchQueue(std::move(label), qos), core_(std::make_shared<Core>()) {}

    ~SerialQueue() override {
        std::thread thread;
        {
            std::lock_guard lock(core_->mutex);
            core_->stopping = true;
            thread = std::move(core_->thread);
        }
        core_->wake.notify_all();
        if (!thread.joinable()) return;
        // The last owner may release the queue from one of its own items: the thread cannot join itself,
        // so it finishes on its own, keeping the shared core alive until it returns.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }

    void async(Work work) override { enqueue(Clock::now(), std::move(work)); }
    void asyncAfter(Duration delay, Work work) override { enqueue(Clock::now() + delay, std::move(work)); }

private:
    using Clock = std::chrono::steady_clock;
    struct Item {
        Clock::time_point due;
        std::uint64_t seq;  // keeps items with equal due times in submission order
        Work work;
        bool operator>(const Item& o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };
    struct Core {
        std::mutex mutex;
        std::condition_variable wake;
        std::priority_queue<Item, std::vector<Item>, std::greater<>> items;
        std::uint64_t nextSeq = 0;
        bool stopping = false;
        std::thread thread;
    };

    void enqueue(Clock::time_point due, Work work) {
        // The item may release the last owner of this queue as soon as it is pushed: from then on only
        // the core is touched, which this call keeps alive.
        const std::shared_ptr<Core> core = core_;
        {
            std::lock_guard lock(core->mutex);
            if (core->stopping) return;
            core->items.push(Item{due, core->nextSeq++, std::move(work)});
            if (!core->thread.joinable()) core->thread = std::thread(run, core, this);
        }
        // Woken after the lock is let go: a thread woken under it would at once sleep again on the lock,
        // two switches per item instead of one.
        core->wake.notify_one();
    }

    static void run(std::shared_ptr<Core> core, const DispatchQueue* queue) {
        CurrentScope scope(queue);
        std::unique_lock lock(core->mutex);
        for (;;) {
            if (core->items.empty()) {
                if (core->stopping) return;
                core->wake.wait(lock);
                continue;
            }
            const auto due = core->items.top().due;
            if (due > Clock::now()) {
                if (core->stopping) return;  // only future items remain: dropped
                core->wake.wait_until(lock, due);
                continue;
            }
            Work work = std::move(const_cast<Item&>(core->items.top()).work);
            core->items.pop();
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
    }

    std::shared_ptr<Core> core_;
};

class GlobalQueue final : public DispatchQueue {
public:
    GlobalQueue(std::string label, QoS qos) : DispatchQueue(std::move(label), qos) {}

    void async(Work work) override {
        Executor::shared().post([this, work = std::move(work)] {
            CurrentScope scope(this);
            work();
        });
    }

    void asyncAfter(Duration delay, Work work) override {
        // One timer thread for all delayed global work keeps this simple; these are rare.
        timers().asyncAfter(delay, [this, work = std::move(work)]() mutable { async(std::move(work)); });
    }

private:
    static DispatchQueue& timers() {
        static auto* q = new SerialQueue("audrel.global-timers", QoS::defaultPriority);
        return *q;
    }
};

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label, QoS qos) {
    return std::make_shared<SerialQueue>(std::move(label), qos);
}

DispatchQueue& DispatchQueue::main() {
    // Lives until the process ends, like its thread.
    static auto* q = new SerialQueue("com.apple.main-thread", QoS::userInitiated);
    return *q;
}

DispatchQueue& DispatchQueue::global(QoS qos) {
    static auto* utility = new GlobalQueue("com.apple.root.utility-qos", QoS::utility);
    static auto* standard = new GlobalQueue("com.apple.root.default-qos", QoS::defaultPriority);
    static auto* userInitiated = new GlobalQueue("com.apple.root.user-initiated-qos", QoS::userInitiated);
    switch (qos) {
        case QoS::utility: return *utility;
        case QoS::userInitiated: return *userInitiated;
        case QoS::defaultPriority: break;
    }
    return *standard;
}

void DispatchQueue::sync(const Work& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    async([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

bool DispatchQueue::isCurrent() const {
    return currentQueue == this;
}

const DispatchQueue* DispatchQueue::current() { return currentQueue; }

}  // namespace audrel::platform
