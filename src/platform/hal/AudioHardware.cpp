/*
 * Applies the contract's sizing rules for backends, builds the two global tap presets, refuses
 * every optional tap, aggregate and IO call by default, and offers typed reads that call
 * propertyData() with the size the contract reports and then check which alternative came back.
 */
#include "platform/hal/AudioHardware.h"

#include <algorithm>

namespace audrel::platform::hal {

// Three identifiers report 12 bytes and a configuration with two buffers reports 8 + 16 × 2 = 40;
// a bare number, and an empty value too, fall through to 4.
std::uint32_t valueSize(const PropertyValue& value) {
    if (auto* list = std::get_if<std::vector<ObjectID>>(&value))
        return static_cast<std::uint32_t>(list->size() * kObjectIDSize);
    if (std::holds_alternative<std::string>(value)) return kStringSize;
    if (auto* config = std::get_if<StreamConfiguration>(&value))
        return streamConfigurationSize(config->channelsPerBuffer.size());
    if (std::holds_alternative<media::StreamDescription>(value)) return sizeof(media::StreamDescription);
    return kObjectIDSize;
}

Status answerRead(PropertyValue found, std::uint32_t& ioDataSize, PropertyValue& value) {
    if (auto* list = std::get_if<std::vector<ObjectID>>(&found)) {
        // A device list read returns as many whole identifiers as fit.
        list->resize(std::min<std::size_t>(list->size(), ioDataSize / kObjectIDSize));
    } else if (ioDataSize < valueSize(found)) {
        return status::badPropertySize;
    }
    // Measured after the trim, so the caller learns the bytes actually returned: 8 in the example
    // above.
    ioDataSize = valueSize(found);
    value = std::move(found);
    return status::noError;
}

TapDescription TapDescription::monoGlobalTapExcluding(std::vector<ObjectID> excluded) {
    TapDescription d;
    d.processes = std::move(excluded);
    d.exclusive = true;
    d.mono = true;
    d.mixdown = true;
    return d;
}

TapDescription TapDescription::stereoGlobalTapExcluding(std::vector<ObjectID> excluded) {
    // The stereo preset differs from the mono one only in the mono flag.
    TapDescription d = monoGlobalTapExcluding(std::move(excluded));
    d.mono = false;
    return d;
}

// A backend without process taps refuses them all.
Status AudioHardware::createProcessTap(const TapDescription&, ObjectID&) { return status::illegalOperation; }
Status AudioHardware::destroyProcessTap(ObjectID) { return status::illegalOperation; }
Status AudioHardware::createAggregateDevice(const AggregateDeviceDescription&, ObjectID&) {
    return status::illegalOperation;
}
Status AudioHardware::destroyAggregateDevice(ObjectID) { return status::illegalOperation; }
Status AudioHardware::createIOProcID(ObjectID, DispatchQueue&, IOBlock, IOProcID&) { return status::illegalOperation; }
Status AudioHardware::destroyIOProcID(ObjectID, IOProcID) { return status::illegalOperation; }
Status AudioHardware::deviceStart(ObjectID, IOProcID) { return status::illegalOperation; }
Status AudioHardware::deviceStop(ObjectID, IOProcID) { return status::illegalOperation; }
Status AudioHardware::setIOProcStoppedHandler(ObjectID, IOProcID, IOStoppedHandler) {
    return status::illegalOperation;
}

Status readObjectID(const AudioHardware& hardware, ObjectID object, const PropertyAddress& address, ObjectID& out) {
    std::uint32_t size = kObjectIDSize;
    PropertyValue value;
    const Status status = hardware.propertyData(object, address, size, value);
    if (status != status::noError) return status;
    auto* id = std::get_if<std::uint32_t>(&value);
    // A backend that answers with an alternative other than a number is reported as
    // badPropertySize, leaving out untouched.
    if (id == nullptr) return status::badPropertySize;
    out = *id;
    return status::noError;
}

Status readString(const AudioHardware& hardware, ObjectID object, const PropertyAddress& address, std::string& out) {
    // Sized as one string reference, as the contract reports for strings; the text is then moved
    // out of the local value.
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
