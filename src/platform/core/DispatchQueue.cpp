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
    SerialQueue(std::string label, QoS qos) : DispatchQueue(std::move(label), qos) {}

    ~SerialQueue() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (!thread_.joinable()) return;
        // The last owner may release the queue from one of its own items: the thread cannot join itself.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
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

    void enqueue(Clock::time_point due, Work work) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            items_.push(Item{due, nextSeq_++, std::move(work)});
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }

    void run() {
        CurrentScope scope(this);
        std::unique_lock lock(mutex_);
        for (;;) {
            if (items_.empty()) {
                if (stopping_) return;
                wake_.wait(lock);
                continue;
            }
            const auto due = items_.top().due;
            if (due > Clock::now()) {
                if (stopping_) return;  // only future items remain: dropped
                wake_.wait_until(lock, due);
                continue;
            }
            Work work = std::move(const_cast<Item&>(items_.top()).work);
            items_.pop();
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> items_;
    std::uint64_t nextSeq_ = 0;
    bool stopping_ = false;
    std::thread thread_;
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
