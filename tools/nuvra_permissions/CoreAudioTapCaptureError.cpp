/*
 * Turns a raw text back into its error case by searching kRawValues, whose index matches each enum
 * value.
 */
#include "CoreAudioTapCaptureError.h"

namespace audrel::permissions {

std::optional<CoreAudioTapCaptureError> CoreAudioTapCaptureError::fromRawValue(std::string_view rawValue) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i)
        if (kRawValues[i] == rawValue) return CoreAudioTapCaptureError(static_cast<Case>(i));
    return std::nullopt;
}

}  // namespace audrel::permissions
