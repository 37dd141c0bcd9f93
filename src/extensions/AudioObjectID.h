#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "capturing/system_audio/CoreAudioTapCaptureError.h"
#include "platform/hal/AudioHardware.h"
#include "platform/media/StreamDescription.h"

namespace audrel {

namespace hal = platform::hal;

// The address of a property; scope and element default to the global scope and the main element.
hal::PropertyAddress getPropertyAddress(std::uint32_t selector, std::uint32_t scope = hal::scope::global,
                                        std::uint32_t element = hal::kElementMain);

// An object of the audio hardware layer, with the reads the process-tap source makes of it. Every read
// asks for the value's size, then for the value; any failure, of either step or of any property, is
// CoreAudioTapCaptureError::dataReadError. Reads are synchronous on the caller's thread; nothing is kept.
struct AudioObjectID {
    std::uint32_t value = 0;

    constexpr AudioObjectID() = default;
    constexpr AudioObjectID(std::uint32_t id) : value(id) {}  // NOLINT: an identifier is an object
    constexpr operator std::uint32_t() const { return value; }  // NOLINT

    static constexpr std::uint32_t system = hal::kSystemObject;
    static constexpr std::uint32_t unknown = hal::kUnknownObject;

    constexpr bool isUnknown() const { return value == unknown; }
    constexpr bool isValid() const { return !isUnknown(); }

    // T is one of the layer's value types: std::uint32_t (an object), std::string, StreamDescription,
    // StreamConfiguration or a list of objects. A value of another type than the property's fails.
    template <class T>
    T read(std::uint32_t selector, T defaultValue, std::uint32_t scope = hal::scope::global,
           std::uint32_t element = hal::kElementMain) const {
        return read(getPropertyAddress(selector, scope, element), std::move(defaultValue));
    }
    template <class T>
    T read(const hal::PropertyAddress& address, T defaultValue) const {
        hal::PropertyValue found;
        readValue(address, found);
        if (auto* typed = std::get_if<T>(&found)) return std::move(*typed);
        (void)defaultValue;
        throw CoreAudioTapCaptureError(CoreAudioTapCaptureError::Case::dataReadError);
    }

    std::string readString(std::uint32_t selector, std::uint32_t scope = hal::scope::global,
                           std::uint32_t element = hal::kElementMain) const;
    std::string readDeviceUID() const;
    // Only the system object holds the default output device: asked of any other object it fails
    // before the layer is asked anything. 0 (no default output device) is a value, not a failure.
    AudioObjectID readDefaultOutputDeviceOfSystem() const;
    static AudioObjectID readDefaultOutputDevice();
    // 'tfmt' of a process tap.
    platform::media::StreamDescription readAudioTapStreamBasicDescription() const;

private:
    void requireSystemObject() const;
    void readValue(const hal::PropertyAddress& address, hal::PropertyValue& out) const;
};

}  // namespace audrel
