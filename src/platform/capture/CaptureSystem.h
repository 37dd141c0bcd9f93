#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/capture/AudioDataOutput.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/capture/PlatformError.h"
#include "platform/core/Subject.h"

namespace audrel::platform::capture {

enum class AuthorizationStatus : std::uint8_t { notDetermined, restricted, denied, authorized };

// Connects inputs to outputs and runs the capture. Made by CaptureSystem::makeSession.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;

    virtual std::vector<std::shared_ptr<DeviceInput>> inputs() const = 0;
    virtual std::vector<std::shared_ptr<AudioDataOutput>> outputs() const = 0;

    virtual bool canAddInput(const DeviceInput& input) const = 0;
    // Does nothing when canAddInput is false.
    virtual void addInput(std::shared_ptr<DeviceInput> input) = 0;
    virtual void removeInput(const DeviceInput& input) = 0;
    virtual bool canAddOutput(const AudioDataOutput& output) const = 0;
    // Does nothing when canAddOutput is false.
    virtual void addOutput(std::shared_ptr<AudioDataOutput> output) = 0;
    virtual void removeOutput(const AudioDataOutput& output) = 0;

    // Blocks until the session runs or has failed to start. A failure is not thrown: isRunning stays
    // false and a sessionRuntimeError notification follows.
    virtual void startRunning() = 0;
    // Blocks until the session has stopped; after it returns no new delivery is started.
    virtual void stopRunning() = 0;
    // Any thread, never waits.
    virtual bool isRunning() const = 0;
};

enum class NotificationKind : std::uint8_t {
    sessionRuntimeError,
    sessionDidStartRunning,
    sessionDidStopRunning,
    deviceWasConnected,
    deviceWasDisconnected,
};

struct CaptureNotification {
    NotificationKind kind;
    // The sending session of the session notifications; for identity comparison only.
    const CaptureSession* session = nullptr;
    // The device of the device notifications (may be absent).
    std::shared_ptr<CaptureDevice> device;
    // The error of sessionRuntimeError (may be absent).
    std::optional<PlatformError> error;
};

// ---------------------------------------------------------------------------------------------------
// Contract for a backend author.
//
// Authorization. authorizationStatus() answers at once from any thread. requestAccess() never blocks:
// when the status is notDetermined it asks (prompt, policy, or — for a backend with no permission
// system — grants), stores the answer and later calls `completion(granted)` once, on a thread of the
// backend's choosing (never under its locks); when already decided it calls `completion` with
// (status == authorized), also asynchronously.
//
// Devices. audioDevices() lists the audio capture devices now present, in a stable order;
// defaultAudioDevice() is the system's default input (the hardware layer's 'dIn '), absent when there
// is none; deviceWithUniqueID() finds a present device of any media type. A CaptureDevice object stays
// valid after its device went away: its reads still answer and lockForConfiguration() then throws.
// makeDeviceInput() throws PlatformError when no input can be made for the device (e.g. it is gone).
//
// Sessions. Each session keeps its inputs and outputs (in the order added) across stops. While it runs
// it records from the device of its input and, for every chunk of captured audio, calls
// output->deliver(buffer) on each output with a SampleBuffer in the format the output's audio settings
// ask for (kSampleRateKey, kNumberOfChannelsKey; linear PCM; the sample type is the backend's — float32
// is preferred). Deliveries must not block the backend's audio thread on the client. startRunning()
// and stopRunning() are called from background threads, never from the main queue, and may block
// there (the backend's own work may not wait on the main queue). A session whose device disappears
// while running posts sessionRuntimeError with errorCode::deviceWasDisconnected; it may keep running.
//
// Notifications. notifications() is one subject for the whole process. Every notification is sent
// from DispatchQueue::main() (post with main().async, never send from another thread), in the order
// the events happened: sessionDidStartRunning after a successful start, sessionDidStopRunning after a
// stop (also one the platform made), sessionRuntimeError with a PlatformError of kErrorDomain,
// deviceWasConnected / deviceWasDisconnected for devices of any media type appearing or going away.
// ---------------------------------------------------------------------------------------------------
class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;

    virtual AuthorizationStatus authorizationStatus() const = 0;
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;

    virtual std::vector<std::shared_ptr<CaptureDevice>> audioDevices() const = 0;
    virtual std::shared_ptr<CaptureDevice> defaultAudioDevice() const = 0;
    virtual std::shared_ptr<CaptureDevice> deviceWithUniqueID(std::string_view uniqueID) const = 0;

    virtual std::shared_ptr<DeviceInput> makeDeviceInput(std::shared_ptr<CaptureDevice> device) = 0;
    virtual std::shared_ptr<CaptureSession> makeSession() = 0;

    virtual const PassthroughSubject<CaptureNotification>& notifications() const = 0;
};

}  // namespace audrel::platform::capture
