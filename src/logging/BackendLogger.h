#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/BackendLevel.h"

namespace audrel {

// The ordered destination list and the fan-out of records to it. The list is copied under a lock for each
// record and the destinations are called outside it, so a destination may log through this back end
// (the log file reports its own failures) while other threads change the list.
class BackendLogger {
  public:
    struct Destination {
        std::string identifier;
        std::shared_ptr<spdlog::sinks::sink> sink;
    };

    void add(std::string identifier, std::shared_ptr<spdlog::sinks::sink> sink);
    // Removes the destination named `identifier` (if any) and appends `sink` under that name, in one step
    // so that no record falls between the two.
    void replace(const std::string& identifier, std::shared_ptr<spdlog::sinks::sink> sink);
    std::vector<Destination> destinations() const;

    // Hands the record to every destination whose level admits it, in list order, skipping `except`.
    void log(BackendLevel level, std::string_view text, const spdlog::sinks::sink* except = nullptr) const;

  private:
    mutable std::mutex mutex_;
    std::vector<Destination> destinations_;
};

}  // namespace audrel
