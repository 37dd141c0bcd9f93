#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace audrel::platform::capture {

enum class MediaType : std::uint8_t { audio, video };

// A device the capture layer can record from. Made by the backend only; compare devices by uniqueID.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;

    // Stable identifier; for audio devices it equals the hardware layer's 'uid ' of the same device.
    virtual std::string uniqueID() const = 0;
    virtual std::string localizedName() const = 0;
    virtual bool hasMediaType(MediaType type) const = 0;

    // Exclusive configuration access. Throws PlatformError when the device cannot be locked (e.g. it
    // is gone or another process holds it). Every successful lock is paired with one unlock.
    virtual void lockForConfiguration() = 0;
    virtual void unlockForConfiguration() = 0;
};

// The input side of a session: a device wrapped for adding to a session. Made by
// CaptureSystem::makeDeviceInput.
class DeviceInput {
public:
    explicit DeviceInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}
    const std::shared_ptr<CaptureDevice>& device() const { return device_; }

private:
    std::shared_ptr<CaptureDevice> device_;
};

}  // namespace audrel::platform::capture
