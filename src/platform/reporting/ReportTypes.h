#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace audrel::platform {

enum class ReportLevel : std::uint8_t { debug, info, warning, error, fatal };

struct ReportingUser {
    std::string userId;
    std::optional<std::string> email;
    bool operator==(const ReportingUser&) const = default;
};

// The platform's error object: what kind of error, its number within that kind, and its text.
struct ReportedError {
    std::string kind;
    std::int64_t code = 0;
    std::string description;
    bool operator==(const ReportedError&) const = default;
};

struct Breadcrumb {
    ReportLevel level = ReportLevel::info;
    std::string message;
    bool operator==(const Breadcrumb&) const = default;
};

// One captured item: an error, an event or a message, with the user current when it was captured.
struct Report {
    enum class Kind : std::uint8_t { error, event, message };
    Kind kind = Kind::event;
    ReportLevel level = ReportLevel::error;
    std::string message;
    std::optional<ReportedError> error;
    std::optional<ReportingUser> user;
};

}  // namespace audrel::platform
