#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// Collects values from any thread; tests wait for a count with a generous timeout instead of sleeping.
template <class T>
class Recorder {
public:
    // Notifies under the lock: a waiter that wakes may destroy the recorder right away.
    void add(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    bool waitForCount(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
    }
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};
