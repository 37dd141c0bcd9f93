/*
 * Reads properties of audio hardware objects through the platform's hardware layer: readValue asks
 * for a value's size and then its data, the typed read checks the variant it gets back, and the
 * named readers pass fixed selectors. Any failure throws dataReadError.
 */
#include "extensions/AudioObjectID.h"

#include "platform/Platform.h"

namespace audrel {

namespace {
// Every failure path comes here, so callers see one error case whatever went wrong.
[[noreturn]] void failRead() { throw CoreAudioTapCaptureError(CoreAudioTapCaptureError::Case::dataReadError); }
}  // namespace

hal::PropertyAddress getPropertyAddress(std::uint32_t selector, std::uint32_t scope, std::uint32_t element) {
    return hal::PropertyAddress{selector, scope, element};
}

void AudioObjectID::readValue(const hal::PropertyAddress& address, hal::PropertyValue& out) const {
    auto& hardware = platform::hardware();
    std::uint32_t size = 0;
    if (hardware.propertyDataSize(value, address, size) != hal::status::noError) failRead();
    // The buffer is sized by the size query; a value that needs more than that is refused by the layer
    // (badPropertySize) rather than cut short.
    if (hardware.propertyData(value, address, size, out) != hal::status::noError) failRead();
}

std::string AudioObjectID::readString(std::uint32_t selector, std::uint32_t scope, std::uint32_t element) const {
    return read<std::string>(selector, std::string(), scope, element);
}

std::string AudioObjectID::readDeviceUID() const { return readString(hal::selector::deviceUID); }

void AudioObjectID::requireSystemObject() const {
    if (value != system) failRead();
}

AudioObjectID AudioObjectID::readDefaultOutputDeviceOfSystem() const {
    requireSystemObject();
    // The 0u argument only fixes T as std::uint32_t; a failed read throws rather than returning
    // it.
    return read<std::uint32_t>(hal::selector::defaultOutputDevice, 0u);
}

AudioObjectID AudioObjectID::readDefaultOutputDevice() { return AudioObjectID(system).readDefaultOutputDeviceOfSystem(); }

platform::media::StreamDescription AudioObjectID::readAudioTapStreamBasicDescription() const {
    // Like 0u above, the zero description only selects the expected variant type; it is never
    // returned.
    platform::media::StreamDescription zero{};
    zero.formatID = 0;
    zero.sampleRate = 0;
    zero.channelCount = 0;
    return read<platform::media::StreamDescription>(hal::selector::tapFormat, zero);
}

}  // namespace audrel
