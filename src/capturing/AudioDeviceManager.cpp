/*
 * Builds the host's list of audio input devices from two platform layers: the hardware layer
 * supplies object IDs, input channel counts, UIDs and the default input, and the capture layer
 * turns a UID into a device with a unique ID and a localized name. Each call reads the ID list in
 * two steps, size and then data, and filters every ID through the channel count, the UID and the
 * capture lookup. The helpers return 0, nullopt or false on failure, so one bad device is skipped
 * rather than ending the enumeration. Without injected layers, the process's platform backends are
 * used.
 */
#include "capturing/AudioDeviceManager.h"

#include <nlohmann/json.hpp>

#include "extensions/ValidUtf8.h"
#include "logging/NuvraLogger.h"
#include "platform/Platform.h"

namespace audrel {

namespace hal = platform::hal;

namespace {

void logError(const std::string& message) {
    NuvraLogger::shared().log(message, LogLevel::error, NuvraLog::NuvraProcess::audioDeviceManager);
}

// For example, what "Failed X", device 42 and status 7 give: Failed X "42": OSStatus 7.
std::string quotedDeviceFailure(const char* what, hal::ObjectID device, hal::Status status) {
    return std::string(what) + " \"" + std::to_string(device) + "\": OSStatus " + std::to_string(status);
}

}  // namespace

hal::AudioHardware& AudioDeviceManager::hardware() const {
    // A null pointer means the default constructor was used, so the process backend is looked up
    // on every call.
    return hardware_ ? *hardware_ : platform::hardware();
}

platform::capture::CaptureSystem& AudioDeviceManager::capture() const {
    return capture_ ? *capture_ : platform::captureSystem();
}

std::vector<AudioDeviceManager::AudioDevice> AudioDeviceManager::audioInputDevices() const {
    std::vector<AudioDevice> result;
    const hal::PropertyAddress devicesAddress{hal::selector::devices, hal::scope::global};

    std::uint32_t dataSize = 0;
    hal::Status status = hardware().propertyDataSize(hal::kSystemObject, devicesAddress, dataSize);
    if (status != hal::status::noError) {
        logError("Failed to acquire the size of list of input audio devices: OSStatus " +
                 std::to_string(status));
        return result;
    }

    // Integer division drops any trailing partial ID; a size worth three IDs gives three zeroed
    // slots for the read to fill.
    hal::PropertyValue value = std::vector<hal::ObjectID>(dataSize / hal::kObjectIDSize, 0);
    status = hardware().propertyData(hal::kSystemObject, devicesAddress, dataSize, value);
    if (status != hal::status::noError) {
        logError("Failed to acquire list of input audio devices: OSStatus " + std::to_string(status));
        return result;
    }
    // A value of any other type gives an empty list without a log line.
    const auto* ids = std::get_if<std::vector<hal::ObjectID>>(&value);
    if (ids == nullptr) return result;

    for (const hal::ObjectID id : *ids) {
        // A failed read counts as zero channels (and is logged), so output-only devices and
        // unreadable ones are both skipped.
        if (getNumberOfChannels(id) == 0) continue;
        const auto uid = getDeviceUID(id);
        if (!uid) continue;
        // Devices the hardware layer lists but the capture layer does not know are skipped without
        // logging.
        const auto captureDevice = capture().deviceWithUniqueID(*uid);
        if (!captureDevice) continue;
        // Names come from drivers and servers: keep the list writable as JSON whatever their bytes.
        AudioDevice device{validUtf8(captureDevice->uniqueID()), validUtf8(captureDevice->localizedName())};
        // Re-reads the system default for every device, so N devices cost N reads. A default that
        // changes during the loop can mark none or two devices.
        device.isDefaultDevice = isDefaultDevice(id);
        result.push_back(std::move(device));
    }
    return result;
}

std::uint32_t AudioDeviceManager::getNumberOfChannels(hal::ObjectID device) const {
    const hal::PropertyAddress address{hal::selector::streamConfiguration, hal::scope::input};
    std::uint32_t dataSize = 0;
    hal::Status status = hardware().propertyDataSize(device, address, dataSize);
    if (status != hal::status::noError) {
        logError(quotedDeviceFailure(
            "Failed to acquire audio device stream configuration size for device with ID", device, status));
        return 0;
    }
    hal::PropertyValue value;
    status = hardware().propertyData(device, address, dataSize, value);
    if (status != hal::status::noError) {
        logError(quotedDeviceFailure("Failed to acquire audio device stream configuration for device with ID",
                                     device, status));
        return 0;
    }
    const auto* configuration = std::get_if<hal::StreamConfiguration>(&value);
    return configuration ? configuration->totalChannels() : 0;
}

std::optional<std::string> AudioDeviceManager::getDeviceUID(hal::ObjectID device) const {
    const hal::PropertyAddress address{hal::selector::deviceUID, hal::scope::global};
    std::uint32_t dataSize = 0;
    const hal::Status status = hardware().propertyDataSize(device, address, dataSize);
    if (status != hal::status::noError) {
        logError(
            quotedDeviceFailure("Failed to acquire audio device UID for device with id", device, status));
        return std::nullopt;
    }
    // Only the string matters: a read that fails leaves none, and the device is then left out.
    hal::PropertyValue value;
    (void)hardware().propertyData(device, address, dataSize, value);
    if (const auto* uid = std::get_if<std::string>(&value)) return *uid;
    return std::nullopt;
}

bool AudioDeviceManager::isDefaultDevice(hal::ObjectID device) const {
    const hal::PropertyAddress address{hal::selector::defaultInputDevice, hal::scope::global};
    // Preset to one ID's size instead of asking the hardware for it, unlike the other reads.
    std::uint32_t dataSize = hal::kObjectIDSize;
    hal::PropertyValue value;
    if (hardware().propertyData(hal::kSystemObject, address, dataSize, value) != hal::status::noError)
        return false;
    const auto* defaultDevice = std::get_if<std::uint32_t>(&value);
    // A failed read or a value of another type makes every device non-default, so the list can
    // hold no default.
    return defaultDevice != nullptr && *defaultDevice == device;
}

void to_json(nlohmann::json& json, const AudioDeviceManager::AudioDevice& device) {
    json = {{"deviceId", device.deviceId},
            {"deviceName", device.deviceName},
            {"isDefaultDevice", device.isDefaultDevice}};
}

void from_json(const nlohmann::json& json, AudioDeviceManager::AudioDevice& device) {
    // at() throws if a key is missing and get() throws on a wrong type; fields assigned before the
    // throw stay changed.
    device.deviceId = json.at("deviceId").get<std::string>();
    device.deviceName = json.at("deviceName").get<std::string>();
    device.isDefaultDevice = json.at("isDefaultDevice").get<bool>();
}

}  // namespace audrel
