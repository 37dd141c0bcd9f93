#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace audrel::platform {

// An error as a platform service reports it: a domain, a code and a readable description. Thrown by
// platform calls that fail (e.g. locking a device) and carried by runtime-error notifications.
class PlatformError : public std::exception {
public:
    PlatformError(std::string domain, std::int64_t code, std::string description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Spelled out: a defaulted comparison would need one for std::exception, which clang rejects.
    bool operator==(const PlatformError& other) const {
        return domain_ == other.domain_ && code_ == other.code_ && description_ == other.description_;
    }

private:
    std::string domain_;
    std::int64_t code_;
    std::string description_;
};

}  // namespace audrel::platform

namespace audrel::platform::capture {

// Domain of every error the capture layer makes; errors of other domains are not capture errors.
inline constexpr std::string_view kErrorDomain = "audrel.capture";

namespace errorCode {
inline constexpr std::int64_t unknown = -11800;
inline constexpr std::int64_t sessionNotRunning = -11803;
inline constexpr std::int64_t deviceWasDisconnected = -11808;
inline constexpr std::int64_t deviceNotConnected = -11814;
inline constexpr std::int64_t deviceLockedForConfigurationByAnotherProcess = -11817;
inline constexpr std::int64_t mediaServicesWereReset = -11819;
inline constexpr std::int64_t applicationIsNotAuthorized = -11852;
}  // namespace errorCode

inline PlatformError makeError(std::int64_t code, std::string description) {
    return PlatformError(std::string(kErrorDomain), code, std::move(description));
}

}  // namespace audrel::platform::capture
