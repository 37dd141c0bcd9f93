/*
 * Keeps the named destination list behind a mutex and fans records out to it. log works on the
 * copy that destinations() returns, so sinks run without the lock held.
 */
#include "logging/BackendLogger.h"

#include <spdlog/details/log_msg.h>

#include <algorithm>

namespace audrel {

void BackendLogger::add(std::string identifier, std::shared_ptr<spdlog::sinks::sink> sink) {
    std::lock_guard lock(mutex_);
    destinations_.push_back({std::move(identifier), std::move(sink)});
}

void BackendLogger::replace(const std::string& identifier, std::shared_ptr<spdlog::sinks::sink> sink) {
    std::lock_guard lock(mutex_);
    // Every entry with that name is removed. The new one is appended, so its position moves to the
    // end.
    std::erase_if(destinations_, [&](const Destination& d) { return d.identifier == identifier; });
    destinations_.push_back({identifier, std::move(sink)});
}

std::vector<BackendLogger::Destination> BackendLogger::destinations() const {
    std::lock_guard lock(mutex_);
    return destinations_;
}

void BackendLogger::log(BackendLevel level, std::string_view text, const spdlog::sinks::sink* except) const {
    const auto spdLevel = toSpdlog(level);
    auto selected = destinations();
    std::erase_if(selected, [&](const Destination& d) {
        // `except` lets a sink report its own failures without receiving them back.
        return d.sink.get() == except || !d.sink->should_log(spdLevel);
    });
    // When no destination admits the level, no record is built.
    if (selected.empty()) return;
    // The logger name is empty. The record only refers to `text`, which outlives the loop below.
    const spdlog::details::log_msg record(spdlog::string_view_t{}, spdLevel,
                                          spdlog::string_view_t(text.data(), text.size()));
    for (const auto& destination : selected) destination.sink->log(record);
}

}  // namespace audrel
