#include "platform/hal/AudioHardware.h"

namespace audrel::platform::hal {

Status readObjectID(const AudioHardware& hardware, ObjectID object, const PropertyAddress& address, ObjectID& out) {
    std::uint32_t size = kObjectIDSize;
    PropertyValue value;
    const Status status = hardware.propertyData(object, address, size, value);
    if (status != status::noError) return status;
    auto* id = std::get_if<std::uint32_t>(&value);
    if (id == nullptr) return status::badPropertySize;
    out = *id;
    return status::noError;
}

Status readString(const AudioHardware& hardware, ObjectID object, const PropertyAddress& address, std::string& out) {
    std::uint32_t size = kStringSize;
    PropertyValue value;
    const Status status = hardware.propertyData(object, address, size, value);
    if (status != status::noError) return status;
    auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) return status::badPropertySize;
    out = std::move(*text);
    return status::noError;
}

}  // namespace audrel::platform::hal
