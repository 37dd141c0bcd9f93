#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio_processing/NuvraAudioEvent.h"

namespace audrel {

// The microphone source's failures. The raw value (what the orchestrator reports) is the case name;
// `message` is the human text.
class MicrophoneAudioCaptureError : public std::exception {
public:
    enum class Case : std::uint8_t {
        configurationFailed,
        accessDenied,
        alreadyRunning,
        notRunning,
        noDevicesFound,
        captureDeviceNotSet,
        audioInputNotInitialized,
        invalidInput,
        invalidOutput,
        sessionRuntimeFailed,
    };

    MicrophoneAudioCaptureError(Case kind) : kind_(kind) {}  // NOLINT: a case converts to its error

    // Exactly one of the ten case names (case-sensitive), else nothing.
    static std::optional<MicrophoneAudioCaptureError> fromRawValue(std::string_view raw);

    Case kind() const { return kind_; }
    std::string_view rawValue() const;
    std::string_view message() const;
    const char* what() const noexcept override;

    bool operator==(const MicrophoneAudioCaptureError& other) const { return kind_ == other.kind_; }
    bool operator==(Case kind) const { return kind_ == kind; }

private:
    Case kind_;
};

// The event for an error: its message (then ": " and `additionalMessage` when given), its raw value as
// the key, level error.
NuvraAudioEvent nuvraAudioEvent(const MicrophoneAudioCaptureError& error,
                                std::optional<std::string> additionalMessage = std::nullopt);

}  // namespace audrel

template <>
struct std::hash<audrel::MicrophoneAudioCaptureError> {
    std::size_t operator()(const audrel::MicrophoneAudioCaptureError& error) const noexcept {
        return std::hash<std::string_view>{}(error.rawValue());
    }
};
