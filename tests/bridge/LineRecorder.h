/*
 * Gathers lines passed to an AudioLogger::LineSink behind a mutex, and lets a test wait until
 * enough of them have arrived.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/AudioLogger.h"

namespace audrel::test {

// Collects the sample logger's lines; usable from any thread.
class LineRecorder {
public:
    AudioLogger::LineSink sink() {
        // The sink captures this, so the recorder must outlive every copy of the sink given to a
        // logger.
        return [this](const std::string& line) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            // Notifying after the lock is released lets a woken waiter take the lock at once.
            changed_.notify_all();
        };
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    bool waitForCount(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        // The predicate is re-checked after every wakeup, and the call returns false if timeout
        // passes before count lines are held.
        return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace audrel::test
