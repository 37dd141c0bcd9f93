/*
 * Maps each error case to its raw name and human message through one table indexed by the case's
 * underlying value, and builds the error event from those two texts. rawValue, message and what
 * all index the table by kind_, and fromRawValue turns a found position back into a case, so the
 * table's order must match the enum's.
 */
#include "microphone_capture/MicrophoneAudioCaptureError.h"

#include <array>

namespace audrel {

namespace {

struct Texts {
    std::string_view raw;
    std::string_view message;
};

// Entry i belongs to the case whose underlying value is i; reordering either this table or the
// enum swaps names and messages between cases.
constexpr std::array<Texts, 10> texts{{
    {"configurationFailed", "Error while configuring microphone audio input"},
    {"accessDenied", "Access to microphone has not been granted by the user"},
    {"alreadyRunning", "Capture session is already running"},
    {"notRunning", "Capture session is not running"},
    {"noDevicesFound", "No audio capture devices found or available"},
    {"captureDeviceNotSet", "Capture device could not be set"},
    {"audioInputNotInitialized", "Audio input could not be initialized"},
    {"invalidInput", "Audio capture input is not valid"},
    {"invalidOutput", "Audio capture output is not valid"},
    {"sessionRuntimeFailed", "Runtime error during microphone audio capture"},
}};

}  // namespace

// A linear search over the ten entries: "notRunning" matches entry 3 and gives Case::notRunning,
// while "NotRunning" or "" match nothing and give std::nullopt.
std::optional<MicrophoneAudioCaptureError> MicrophoneAudioCaptureError::fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i].raw == raw) return MicrophoneAudioCaptureError(static_cast<Case>(i));
    return std::nullopt;
}

std::string_view MicrophoneAudioCaptureError::rawValue() const { return texts[static_cast<std::size_t>(kind_)].raw; }

std::string_view MicrophoneAudioCaptureError::message() const {
    return texts[static_cast<std::size_t>(kind_)].message;
}

// The texts are literals, so the pointer stays valid.
const char* MicrophoneAudioCaptureError::what() const noexcept { return message().data(); }

// For accessDenied with "retry later": key "accessDenied", message "Access to microphone has not
// been granted by the user: retry later", level error.
NuvraAudioEvent nuvraAudioEvent(const MicrophoneAudioCaptureError& error, std::optional<std::string> additionalMessage) {
    std::string message(error.message());
    if (additionalMessage) message += ": " + *additionalMessage;
    return NuvraAudioEvent(std::string(error.rawValue()), std::move(message), NuvraAudioEventLevel::error);
}

}  // namespace audrel
