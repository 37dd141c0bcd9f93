/*
 * Names the failures of the process-tap source and the message each one carries, as a traits type
 * that TextRawValueError turns into the thrown error type.
 */
#pragma once

#include "capturing/system_audio/TextRawValueError.h"

namespace audrel {

struct CoreAudioTapCaptureErrorTraits {
    // Ten cases, one message each; a new case needs its text added to rawValues.
    enum class Case : std::uint8_t {
        alreadyRunning,
        notRunning,
        tapCreationFailed,
        aggregateDeviceCreationFailed,
        ioProcCreationFailed,
        deviceStartFailed,
        formatError,
        dataReadError,
        convertError,
        unknownError,
    };
    static constexpr std::string_view typeName = "CoreAudioTapCaptureError";
    // Listed in the order of Case, so the message for a case sits at that case's position; keep
    // the array size equal to the case count.
    static constexpr std::array<std::string_view, 10> rawValues = {
        "Capture session is already running",
        "Capture session is not running",
        "Failed to create global audio tap",
        "Failed to create aggregate device",
        "Failed to create device I/O proc",
        "Failed to start audio device",
        "Failed to create AVAudioFormat from tap stream description",
        "Failed to read audio data from tap",
        "Failed to convert buffer to 48 KHZ",
        "Unknown error occurred",
    };
};

// The process-tap source's failures; the raw value is the message the host sees.
using CoreAudioTapCaptureError = TextRawValueError<CoreAudioTapCaptureErrorTraits>;

}  // namespace audrel
