#pragma once

#include "capturing/system_audio/TextRawValueError.h"

namespace audrel {

struct SystemAudioCaptureErrorTraits {
    enum class Case : std::uint8_t {
        accessDenied,
        noContentAvailable,
        noDisplaysAvailable,
        captureFailed,
        alreadyRunning,
        notRunning,
    };
    static constexpr std::string_view typeName = "SCKAudioCapture.SystemAudioCaptureError";
    static constexpr std::array<std::string_view, 6> rawValues = {
        "Access to screen capture has not been granted by the user",
        "Could not set available content",
        "No displays found or available on the current mac device",
        "Failed to start capturing system audio",
        "Capture session is already running",
        "Capture session is not running",
    };
};

// The screen-capture-stream source's failures; the raw value is the message the host sees. The source
// class `SCKAudioCapture` names this type as its member `SystemAudioCaptureError`; it lives apart so that
// the engine can handle it before the source is built.
using SystemAudioCaptureError = TextRawValueError<SystemAudioCaptureErrorTraits>;

}  // namespace audrel
