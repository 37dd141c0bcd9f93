/*
 * A NuvraLogger subclass whose log keeps every record, with its level, process and whether it ran
 * on the main dispatch queue, and lets tests wait for a given number of records. The stderr stream
 * and system clock only satisfy the base constructor. Access goes through one mutex, so records
 * may come from any thread.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "logging/NuvraLogger.h"
#include "platform/core/DispatchQueue.h"

namespace audrel::test {

// A NuvraLogger of its own that keeps each record instead of writing it; usable from any thread.
class RecordingLogger final : public NuvraLogger {
public:
    struct Record {
        std::string message;
        LogLevel level;
        NuvraLog::NuvraProcess process;
        bool onMainQueue;
    };

    RecordingLogger() : NuvraLogger(stderr, [] { return std::chrono::system_clock::now(); }) {}
    ~RecordingLogger() override = default;

    void log(std::string_view message, LogLevel type, NuvraLog::NuvraProcess process) override {
        {
            std::lock_guard lock(mutex_);
            // The main-queue check is taken inside the call, so it tells which queue the logger
            // was invoked from.
            records_.push_back(Record{std::string(message), type, process, platform::DispatchQueue::main().isCurrent()});
        }
        changed_.notify_all();
    }

    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> messages;
        // Builds the list from one snapshot taken by records(), so it cannot mix states from two
        // moments.
        for (const auto& record : records()) messages.push_back(record.message);
        return messages;
    }

    bool waitForCount(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        // Returns false if timeout passes before count records exist, and re-checks the predicate
        // after every wakeup.
        return changed_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Record> records_;
};

}  // namespace audrel::test
