/*
 * Two scripted platform layers for device-list tests. ScriptedHardware answers hardware property
 * reads from its public `devices` list and status fields, so a test can fail the size read and the
 * data read of each property independently. KnownDevices is a capture system that yields devices
 * only through `deviceWithUniqueID`, which looks them up in a name map and wraps each hit in a
 * NamedCaptureDevice. Listener registration, session and input creation are not supported: the
 * first is refused with a status, and the other two throw.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/capture/CaptureSystem.h"
#include "platform/hal/AudioHardware.h"

namespace audrel::testing {

namespace hal = platform::hal;
namespace capture = platform::capture;

// A hardware layer whose every read the test scripts, failures included.
class ScriptedHardware final : public hal::AudioHardware {
  public:
    // One scripted device. A status field that is not noError is returned in place of that read's
    // value, so a test can make, for example, the configuration size read succeed and the
    // configuration data read fail.
    struct Device {
        hal::ObjectID id = 0;
        std::vector<std::uint32_t> inputChannelsPerBuffer;
        std::optional<std::string> uid;  // absent: the UID read yields no string
        hal::Status configurationSizeStatus = hal::status::noError;
        hal::Status configurationStatus = hal::status::noError;
        hal::Status uidSizeStatus = hal::status::noError;
    };

    // Reads report IDs in vector order. With duplicate IDs, `find` serves the first match.
    std::vector<Device> devices;
    // Returned as stored, so a test can script kUnknownObject as the answer.
    hal::ObjectID defaultInput = hal::kUnknownObject;
    hal::Status devicesSizeStatus = hal::status::noError;
    hal::Status devicesStatus = hal::status::noError;
    hal::Status defaultInputStatus = hal::status::noError;
    // Counts every default-input data read, including failed ones, because the increment comes
    // before the status check. It is mutable because the read methods are const.
    mutable int defaultInputReads = 0;

    // The system object's device list is handled first, then any other object is looked up by ID.
    // There is no size branch for the default input, so that size read falls to `find` and returns
    // badObject unless a device carries the system object's ID.
    hal::Status propertyDataSize(hal::ObjectID object, const hal::PropertyAddress& address,
                                 std::uint32_t& outDataSize) const override {
        if (object == hal::kSystemObject && address.selector == hal::selector::devices) {
            if (devicesSizeStatus != hal::status::noError) return devicesSizeStatus;
            // For example, three devices give 3 * kObjectIDSize.
            outDataSize = static_cast<std::uint32_t>(devices.size()) * hal::kObjectIDSize;
            return hal::status::noError;
        }
        const Device* device = find(object);
        if (device == nullptr) return hal::status::badObject;
        if (address.selector == hal::selector::streamConfiguration) {
            if (device->configurationSizeStatus != hal::status::noError)
                return device->configurationSizeStatus;
            // The size follows the number of buffers, not the channel counts. For example, {2, 2}
            // is sized as streamConfigurationSize(2).
            outDataSize = hal::streamConfigurationSize(device->inputChannelsPerBuffer.size());
            return hal::status::noError;
        }
        if (address.selector == hal::selector::deviceUID) {
            if (device->uidSizeStatus != hal::status::noError) return device->uidSizeStatus;
            // The UID size is a fixed string size whether or not a UID is set.
            outDataSize = hal::kStringSize;
            return hal::status::noError;
        }
        return hal::status::unknownProperty;
    }

    // Same dispatch as the size read. Only the device-list branch writes `ioDataSize`; every other
    // branch leaves it as the caller passed it.
    hal::Status propertyData(hal::ObjectID object, const hal::PropertyAddress& address,
                             std::uint32_t& ioDataSize, hal::PropertyValue& value) const override {
        if (object == hal::kSystemObject && address.selector == hal::selector::devices) {
            if (devicesStatus != hal::status::noError) return devicesStatus;
            std::vector<hal::ObjectID> ids;
            for (const auto& d : devices) ids.push_back(d.id);
            ioDataSize = static_cast<std::uint32_t>(ids.size()) * hal::kObjectIDSize;
            value = std::move(ids);
            return hal::status::noError;
        }
        if (object == hal::kSystemObject && address.selector == hal::selector::defaultInputDevice) {
            ++defaultInputReads;
            if (defaultInputStatus != hal::status::noError) return defaultInputStatus;
            value = defaultInput;
            return hal::status::noError;
        }
        const Device* device = find(object);
        if (device == nullptr) return hal::status::badObject;
        if (address.selector == hal::selector::streamConfiguration) {
            if (device->configurationStatus != hal::status::noError) return device->configurationStatus;
            value = hal::StreamConfiguration{device->inputChannelsPerBuffer};
            return hal::status::noError;
        }
        if (address.selector == hal::selector::deviceUID) {
            // An absent UID fails with unspecified even when the UID size read was scripted to
            // succeed.
            if (!device->uid) return hal::status::unspecified;
            value = *device->uid;
            return hal::status::noError;
        }
        return hal::status::unknownProperty;
    }

    // Listeners are refused with illegalOperation for any object and address, and nothing is
    // stored.
    hal::Status addPropertyListener(hal::ObjectID, const hal::PropertyAddress&, platform::DispatchQueue&,
                                    hal::PropertyListenerRef) override {
        return hal::status::illegalOperation;
    }
    hal::Status removePropertyListener(hal::ObjectID, const hal::PropertyAddress&, platform::DispatchQueue&,
                                       const hal::PropertyListenerRef&) override {
        return hal::status::illegalOperation;
    }

  private:
    // Linear search returning a pointer into `devices`. The pointer goes stale if the vector is
    // changed.
    const Device* find(hal::ObjectID id) const {
        for (const auto& d : devices)
            if (d.id == id) return &d;
        return nullptr;
    }
};

// Reports only the audio media type; locking and unlocking do nothing.
class NamedCaptureDevice final : public capture::CaptureDevice {
  public:
    NamedCaptureDevice(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
    std::string uniqueID() const override { return id_; }
    std::string localizedName() const override { return name_; }
    bool hasMediaType(capture::MediaType type) const override { return type == capture::MediaType::audio; }
    void lockForConfiguration() override {}
    void unlockForConfiguration() override {}

  private:
    std::string id_;
    std::string name_;
};

// A capture layer that only knows devices by unique identifier.
class KnownDevices final : public capture::CaptureSystem {
  public:
    // `std::less<>` lets `find` take the string_view directly, without building a std::string.
    std::map<std::string, std::string, std::less<>> namesByUniqueID;

    capture::AuthorizationStatus authorizationStatus() const override {
        return capture::AuthorizationStatus::authorized;
    }
    // The completion runs synchronously with `true` before this returns.
    void requestAccess(std::function<void(bool)> completion) override { completion(true); }
    // The list is empty and the default is null, so `deviceWithUniqueID` is the only way to obtain
    // a device.
    std::vector<std::shared_ptr<capture::CaptureDevice>> audioDevices() const override { return {}; }
    std::shared_ptr<capture::CaptureDevice> defaultAudioDevice() const override { return nullptr; }
    std::shared_ptr<capture::CaptureDevice> deviceWithUniqueID(std::string_view uniqueID) const override {
        const auto it = namesByUniqueID.find(uniqueID);
        if (it == namesByUniqueID.end()) return nullptr;
        // Each call builds a new device object, so two lookups of one ID give distinct pointers.
        return std::make_shared<NamedCaptureDevice>(it->first, it->second);
    }
    std::shared_ptr<capture::DeviceInput> makeDeviceInput(std::shared_ptr<capture::CaptureDevice>) override {
        throw std::logic_error("not used by the device list");
    }
    std::shared_ptr<capture::CaptureSession> makeSession() override {
        throw std::logic_error("not used by the device list");
    }
    const platform::PassthroughSubject<capture::CaptureNotification>& notifications() const override {
        return notifications_;
    }

  private:
    // Nothing in this class sends on this subject.
    platform::PassthroughSubject<capture::CaptureNotification> notifications_;
};

}  // namespace audrel::testing
