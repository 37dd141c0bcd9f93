#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/capture/CaptureSystem.h"
#include "platform/hal/AudioHardware.h"

namespace audrel {

// Lists the audio input devices for the host: every device of the hardware layer with at least one
// input channel that the capture layer also knows, in the hardware layer's order. Holds no state;
// each request enumerates afresh on the caller's thread.
class AudioDeviceManager {
  public:
    struct AudioDevice {
        std::string deviceId;    // the capture layer's unique identifier
        std::string deviceName;  // its localized name
        bool isDefaultDevice = false;

        bool operator==(const AudioDevice&) const = default;
    };

    // Works on the process's platform backend.
    AudioDeviceManager() = default;
    // Works on the given layers (tests); both must outlive the lister.
    AudioDeviceManager(platform::hal::AudioHardware& hardware, platform::capture::CaptureSystem& capture)
        : hardware_(&hardware), capture_(&capture) {}

    // Enumeration failures are logged and leave the list empty or the device out.
    std::vector<AudioDevice> audioInputDevices() const;

  private:
    std::uint32_t getNumberOfChannels(platform::hal::ObjectID device) const;
    std::optional<std::string> getDeviceUID(platform::hal::ObjectID device) const;
    bool isDefaultDevice(platform::hal::ObjectID device) const;

    platform::hal::AudioHardware& hardware() const;
    platform::capture::CaptureSystem& capture() const;

    platform::hal::AudioHardware* hardware_ = nullptr;
    platform::capture::CaptureSystem* capture_ = nullptr;
};

// JSON form: {"deviceId", "deviceName", "isDefaultDevice"}; reading requires all three.
void to_json(nlohmann::json& json, const AudioDeviceManager::AudioDevice& device);
void from_json(const nlohmann::json& json, AudioDeviceManager::AudioDevice& device);

}  // namespace audrel
