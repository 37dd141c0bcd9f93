#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

// Collects values from any thread; a test waits until a condition on them holds, bounded by a generous
// timeout, instead of sleeping.
template <class T>
class Recorder {
public:
    using Condition = std::function<bool(const std::vector<T>&)>;
    static constexpr std::chrono::milliseconds kTimeout{5000};

    // Notifies under the lock: a waiter that wakes may destroy the recorder right away.
    void add(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    // True when `done(values)` held before the timeout.
    bool waitUntil(const Condition& done, std::chrono::milliseconds timeout = kTimeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(values_); });
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = kTimeout) {
        return waitUntil([count](const std::vector<T>& values) { return values.size() >= count; }, timeout);
    }
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        values_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};
