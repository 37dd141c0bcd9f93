#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "CoreAudioTapCaptureError.h"
#include "platform/hal/AudioHardware.h"
#include "platform/media/StreamDescription.h"

namespace audrel::permissions {

// Reads one property of one object: its size first, then its data with a buffer of that size, starting
// from `defaultValue`. T is an object identifier, a string or a stream description.
// Throws CoreAudioTapCaptureError(dataReadError) when either step fails or the value read is not a T.
template <class T>
T readAudioProperty(const platform::hal::AudioHardware& hardware, const platform::hal::PropertyAddress& address,
                    T defaultValue, platform::hal::ObjectID object) {
    const CoreAudioTapCaptureError failed(CoreAudioTapCaptureError::Case::dataReadError);
    std::uint32_t size = 0;
    if (hardware.propertyDataSize(object, address, size) != platform::hal::status::noError) throw failed;
    platform::hal::PropertyValue value = std::move(defaultValue);
    if (hardware.propertyData(object, address, size, value) != platform::hal::status::noError) throw failed;
    // The layer reports sizes from the typed value, so a larger size cannot overrun anything here; a
    // value of another type than the default's is treated as a failed read.
    if (auto* read = std::get_if<T>(&value)) return std::move(*read);
    throw failed;
}

// Makes the system ask for system-audio consent: creates a stereo global tap of every process and a
// private aggregate device of that tap and the system output device, reads the tap's format, and
// creates and at once destroys an IO procedure on the aggregate device. Starts nothing and destroys
// neither the tap nor the aggregate device. Every failing step ends it silently; a missing output-device
// UID is no failure (the description then names a null device). Runs on the main queue.
void triggerSystemAudioPrompt(platform::hal::AudioHardware& hardware);

}  // namespace audrel::permissions
