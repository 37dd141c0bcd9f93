#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

namespace audrel::permissions {

// The permission tool's own tap errors (the tool shares no code with the library). Identified by raw
// value; only dataReadError is ever raised, and the consent trigger swallows it.
class CoreAudioTapCaptureError : public std::exception {
public:
    enum class Case : std::uint8_t {
        alreadyRunning,
        notRunning,
        tapCreationFailed,
        aggregateDeviceCreationFailed,
        ioProcCreationFailed,
        deviceStartFailed,
        formatError,
        dataReadError,
        unknownError,
    };
    static constexpr std::array<std::string_view, 9> kRawValues = {
        "Capture session is already running",
        "Capture session is not running",
        "Failed to create global audio tap",
        "Failed to create aggregate device",
        "Failed to create device I/O proc",
        "Failed to start audio device",
        "Failed to create AVAudioFormat from tap stream description",
        "Failed to read audio data from tap",
        "Unknown error occurred",
    };

    explicit CoreAudioTapCaptureError(Case value) : value_(value) {}
    // The case whose raw value is `rawValue`; nothing for any other text.
    static std::optional<CoreAudioTapCaptureError> fromRawValue(std::string_view rawValue);

    Case value() const { return value_; }
    std::string_view rawValue() const { return kRawValues[static_cast<std::size_t>(value_)]; }
    // The raw value (a string literal, so always terminated).
    const char* what() const noexcept override { return rawValue().data(); }

    bool operator==(const CoreAudioTapCaptureError& other) const { return value_ == other.value_; }

private:
    Case value_;
};

}  // namespace audrel::permissions

template <>
struct std::hash<audrel::permissions::CoreAudioTapCaptureError> {
    std::size_t operator()(const audrel::permissions::CoreAudioTapCaptureError& error) const noexcept {
        return std::hash<std::string_view>{}(error.rawValue());
    }
};
