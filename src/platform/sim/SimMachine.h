#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"
#include "platform/capture/CaptureSystem.h"
#include "platform/hal/AudioHardware.h"
#include "platform/media/SampleBuffer.h"

namespace audrel::platform::sim {

// A device of the simulated machine.
struct SimDevice {
    std::string uid;
    std::string name;
    std::vector<std::uint32_t> inputStreams;   // channels of each input stream buffer; empty: no input
    std::vector<std::uint32_t> outputStreams;  // same for output
    bool knownToCapture = true;                // false: only in the hardware layer (e.g. an aggregate device)
    bool camera = false;                       // a video device: only in the capture layer
};

// Platform calls that can be made to fail on demand.
enum class Fault : std::uint8_t {
    lockForConfiguration,  // CaptureDevice::lockForConfiguration throws the error
    makeDeviceInput,       // CaptureSystem::makeDeviceInput throws the error
    addInput,              // CaptureSession::canAddInput answers false
    addOutput,             // CaptureSession::canAddOutput answers false
    startRunning,          // CaptureSession::startRunning does not start; a runtime error with the error follows
};

enum class PropertyStep : std::uint8_t { sizeQuery, dataRead, both };

// Calls of the hardware layer's process-tap area that can be made to fail with a status.
enum class HalCall : std::uint8_t {
    createProcessTap,
    destroyProcessTap,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProc,
    destroyIOProc,
    deviceStart,
    deviceStop,
};

// A live process tap of the simulated machine.
struct SimTap {
    hal::ObjectID id = hal::kUnknownObject;
    hal::TapDescription description;
    hal::ObjectID outputDevice = hal::kUnknownObject;  // the default output device when it was made
};

// A live aggregate device of the simulated machine.
struct SimAggregateDevice {
    hal::ObjectID id = hal::kUnknownObject;
    hal::AggregateDeviceDescription description;
    std::vector<hal::IOProcID> ioProcs;         // in creation order
    std::vector<hal::IOProcID> runningIOProcs;  // those started and not stopped
};

// The simulated machine behind the sim backend: the test is the user, the hardware and the audio.
// Everything happens when the test calls, never by the clock; notifications and listener calls are
// queued on their queues at once. Thread-safe.
class SimMachine {
public:
    SimMachine();
    ~SimMachine();

    // Back to an empty machine: no devices or defaults, access authorized, no faults, no pending prompt;
    // listener registrations, sessions, taps, aggregate devices and IO procedures are forgotten (they
    // get no further calls or audio).
    void reset();

    // Devices. connect() fires 'dev#', posts deviceWasConnected for capture devices, and makes the device
    // the default input/output when there is none yet. disconnect() posts deviceWasDisconnected, posts a
    // runtime error (deviceWasDisconnected) to sessions recording from it, fires 'dev#' and, when it was
    // a default, makes the first remaining device of that direction the default (or none).
    hal::ObjectID connect(SimDevice device);
    void disconnect(std::string_view uid);
    void setDefaultInput(std::string_view uid);  // "" for none
    void setDefaultOutput(std::string_view uid);
    void rename(std::string_view uid, std::string name);
    // The device for the system's own sounds ('sOut'); connect() sets it like the default output.
    void setDefaultSystemOutput(std::string_view uid);
    hal::ObjectID objectID(std::string_view uid) const;  // 0 when not present in the hardware layer
    hal::ObjectID defaultInput() const;
    bool isLockedForConfiguration(std::string_view uid) const;

    // Permission. A request while not determined waits for answerAccessRequest(), unless an automatic
    // answer is set: then it is answered at once, as answerAccessRequest(answer) would.
    void setAuthorizationStatus(capture::AuthorizationStatus status);
    void setAutomaticAccessAnswer(std::optional<bool> granted);
    std::size_t pendingAccessRequests() const;
    std::size_t accessRequestCount() const;  // requests made since reset
    // The status becomes authorized or denied; waiting completions run on a background task.
    void answerAccessRequest(bool granted);

    // Audio. Hands `buffer` to every output of every running session that records from `uid` (with
    // evenIfStopped: also of stopped sessions, as for buffers already in flight at a stop). Returns the
    // number of outputs it went to.
    std::size_t pushAudio(std::string_view uid, media::SampleBuffer buffer, bool evenIfStopped = false);
    template <class T>
    std::size_t pushSamples(std::string_view uid, std::span<const T> samples, std::uint32_t channels = 1,
                            bool interleaved = true, bool evenIfStopped = false) {
        return pushAudio(uid, media::SampleBuffer::fromSamples(samples, channels, interleaved), evenIfStopped);
    }

    // System audio through process taps. The tap format ('tfmt') of every tap, live or later: `format`,
    // or by default 48000 Hz 32-bit float, non-interleaved, one channel for a mono tap and two otherwise.
    void setTapFormat(std::optional<media::StreamDescription> format);
    // Hands `buffer` (in whatever format it has) as one IO cycle to every started IO procedure of every
    // aggregate device that holds a tap; the block runs on its queue. Returns the number of procedures.
    std::size_t pushTapAudio(const media::SampleBuffer& buffer);
    template <class T>
    std::size_t pushTapSamples(std::span<const T> samples, std::uint32_t channels = 1, bool interleaved = true,
                               double sampleRate = 48000) {
        return pushTapAudio(media::SampleBuffer::fromSamples(samples, channels, interleaved, sampleRate));
    }
    // While holding, pushed cycles wait in the machine; releasing queues them all, also to procedures
    // stopped or destroyed meanwhile (cycles that were in flight at a stop), and returns once they ran.
    // Their queues must still exist.
    void holdTapCycles();
    void releaseTapCycles();
    std::vector<SimTap> taps() const;
    // Runs `hook` on the thread that made a process tap, right after it was made and before the call
    // returns (a test acts there, as a user switching outputs at that moment would). Cleared by reset().
    void setTapCreatedHook(std::function<void()> hook);
    std::vector<SimAggregateDevice> aggregateDevices() const;

    // Faults. failNext makes the next `times` calls fail (times < 0: until clearFaults).
    void failNext(Fault fault, int times = 1);
    void failNext(Fault fault, PlatformError error, int times = 1);
    // Property reads of `selector` on `object` (kUnknownObject: any object) return `status`.
    void failProperty(hal::ObjectID object, std::uint32_t selector, hal::Status status,
                      PropertyStep step = PropertyStep::both, int times = -1);
    // The next `times` calls return `status` and change nothing. With status 0 a create call reports
    // success but hands back no object (identifier 0, no IO procedure).
    void failCall(HalCall call, hal::Status status, int times = 1);
    void clearFaults();
    // A runtime error reported by every session.
    void postRuntimeError(std::int64_t code, std::string description);
    // Every started IO procedure stops on its own (its device went away): it gets no further cycle and
    // its stopped handler is queued with `cause`. Returns the number of procedures stopped.
    std::size_t stopTapIO(const std::string& cause);
    // The audio server goes away: every running session stops with a runtime error
    // (mediaServicesWereReset) and a stop notice, every started IO procedure stops as with stopTapIO, and
    // every running screen stream stops on its own with internalError; each error's text holds `cause`.
    // Until it comes back, system-audio devices and screen streams fail to start.
    void loseAudioServer(const std::string& cause);
    // It comes back: every device of the hardware layer is a new object (a new identifier, as after being
    // unplugged and plugged in again), and 'dev#', 'dIn ', 'dOut' and 'sOut' fire.
    void restoreAudioServer();
    // Calls the listeners of a property without changing it (as after a change and a change back).
    void notifyPropertyChanged(hal::ObjectID object, std::uint32_t selector);

    // Runs `hook` on the thread that starts a session, right before it starts running (a test holds a
    // slow start there). Cleared by reset().
    void setSessionStartingHook(std::function<void()> hook);
    // Runs `hook` on the thread that started a session, right after it started running and before the
    // start returns (a test acts there, as a fast device would). Cleared by reset().
    void setSessionStartedHook(std::function<void()> hook);

    // Observation.
    std::size_t listenerCount(hal::ObjectID object, std::uint32_t selector) const;
    std::size_t runningSessionCount() const;
    // The audio settings of every output of the sessions that record from `uid`.
    std::vector<capture::AudioSettings> outputSettings(std::string_view uid) const;

    struct State;

private:
    friend Backend makeSimBackend();
    std::shared_ptr<State> state_;
};

// The one simulated machine of the process.
SimMachine& machine();
// Selects the sim backend (throws std::logic_error when another one is in use) and returns the machine.
SimMachine& useSimulatedMachine();
Backend makeSimBackend();

}  // namespace audrel::platform::sim
