#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/capture/CaptureSystem.h"
#include "platform/core/Cancellable.h"
#include "platform/pulse/PulseConnection.h"

namespace audrel::platform::pulse {

class PulseCaptureDevice;

// The capture layer on the audio server: the capture devices are the sources that are not monitors,
// each session records its input's source through one record stream. There is no consent gate here:
// access is always authorized.
class PulseCaptureSystem final : public capture::CaptureSystem {
public:
    explicit PulseCaptureSystem(PulseConnection& connection);

    capture::AuthorizationStatus authorizationStatus() const override;
    void requestAccess(std::function<void(bool granted)> completion) override;

    std::vector<std::shared_ptr<capture::CaptureDevice>> audioDevices() const override;
    std::shared_ptr<capture::CaptureDevice> defaultAudioDevice() const override;
    std::shared_ptr<capture::CaptureDevice> deviceWithUniqueID(std::string_view uniqueID) const override;

    std::shared_ptr<capture::DeviceInput> makeDeviceInput(std::shared_ptr<capture::CaptureDevice> device) override;
    std::shared_ptr<capture::CaptureSession> makeSession() override;

    const PassthroughSubject<capture::CaptureNotification>& notifications() const override;

    struct Shared;

private:
    std::shared_ptr<capture::CaptureDevice> deviceFor(const PulseDevice& device) const;

    std::shared_ptr<Shared> shared_;
    Cancellable serverEvents_;
};

}  // namespace audrel::platform::pulse
