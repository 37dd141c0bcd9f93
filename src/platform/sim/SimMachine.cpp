/*
 * Simulates an audio hardware layer and a capture layer over one shared State guarded by a single
 * mutex, with controls that let tests connect devices, inject failures, push audio and stop IO.
 * SimHardware answers property reads, listeners, process taps, aggregate devices and IO
 * procedures. SimCaptureSystem, SimSession and SimCaptureDevice answer permission, device and
 * session calls. Changes are reported by enqueueing work while the mutex is held, so observers see
 * them in the order they happened; completions and hooks run after it is released. makeSimBackend
 * wires both layers to the process-wide machine's state and applies the environment.
 */
#include "platform/sim/SimMachine.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "platform/core/Executor.h"
#include "platform/sim/SimEnvironment.h"
#include "platform/sim/SimScreen.h"
#include "platform/sim/SimSystem.h"

namespace audrel::platform::sim {

using capture::AuthorizationStatus;
using capture::CaptureNotification;
using capture::NotificationKind;

namespace {

struct DeviceRecord;

// One property listener. alive is cleared on removal or reset, so listener calls already queued by
// fireLocked return without calling the listener.
struct Registration {
    hal::ObjectID object;
    hal::PropertyAddress address;
    DispatchQueue* queue;
    hal::PropertyListenerRef listener;
    std::atomic<bool> alive{true};
};

// An injected property failure. An object of kUnknownObject matches every object. remaining counts
// the failures left, and a value of zero or less is never used up.
struct PropertyFault {
    hal::ObjectID object;
    std::uint32_t selector;
    hal::Status status;
    PropertyStep step;
    int remaining;
};

// An injected failure of a capture call. remaining follows the same rule: a positive count runs
// out, a negative one lasts until cleared.
struct CallFault {
    PlatformError error;
    int remaining;
};

// The error failNext uses when the test gives none. addInput and addOutput fall through to the
// generic error, but their faults only make canAdd return false, so that error is never seen.
PlatformError defaultError(Fault fault) {
    switch (fault) {
        case Fault::lockForConfiguration:
            return capture::makeError(capture::errorCode::deviceLockedForConfigurationByAnotherProcess,
                                      "The device could not be locked for configuration.");
        case Fault::makeDeviceInput:
            return capture::makeError(capture::errorCode::deviceNotConnected, "Cannot use the device.");
        case Fault::startRunning:
            return capture::makeError(capture::errorCode::unknown, "The session could not be started.");
        case Fault::addInput:
        case Fault::addOutput: break;
    }
    return capture::makeError(capture::errorCode::unknown, "The operation could not be completed.");
}

}  // namespace

class SimSession;
class SimCaptureDevice;

namespace {

// An IO procedure registered on an aggregate device. block and stopped are held by shared_ptr so
// queued cycles and stop handlers keep them alive after the record is erased, and removal can
// release them outside the mutex.
struct IOProcRecord {
    hal::IOProcID id = hal::kNoIOProc;
    DispatchQueue* queue = nullptr;
    std::shared_ptr<const hal::IOBlock> block;
    bool running = false;
    std::shared_ptr<const hal::IOStoppedHandler> stopped;
};

struct AggregateRecord {
    hal::ObjectID id = hal::kUnknownObject;
    hal::AggregateDeviceDescription description;
    std::vector<IOProcRecord> procs;
};

struct HalFault {
    hal::Status status;
    int remaining;
};

}  // namespace

struct SimMachine::State {
    mutable std::mutex mutex;
    // Devices, taps and aggregates all draw their ids from this counter. reset() does not rewind
    // it, so ids are never reused within a process.
    hal::ObjectID nextID = 100;
    std::vector<std::shared_ptr<DeviceRecord>> devices;  // present devices, in connection order
    hal::ObjectID defaultInput = hal::kUnknownObject;
    hal::ObjectID defaultOutput = hal::kUnknownObject;
    hal::ObjectID defaultSystemOutput = hal::kUnknownObject;
    std::vector<SimTap> taps;
    std::vector<AggregateRecord> aggregates;
    hal::IOProcID nextProcID = 1;
    std::optional<media::StreamDescription> tapFormat;
    std::map<HalCall, HalFault> halFaults;
    // While set, pushTapAudio parks IO cycles in heldCycles together with their queues instead of
    // enqueueing them; releaseTapCycles sends them on.
    bool holdingCycles = false;
    std::vector<std::pair<DispatchQueue*, std::function<void()>>> heldCycles;
    AuthorizationStatus authorization = AuthorizationStatus::authorized;
    // Completions of access requests made while the status is notDetermined and no automatic
    // answer is set; answerAccessRequest runs them.
    std::vector<std::function<void(bool)>> pendingRequests;
    std::optional<bool> automaticAnswer;
    std::size_t requestCount = 0;
    std::vector<std::shared_ptr<Registration>> registrations;
    std::vector<PropertyFault> propertyFaults;
    std::map<Fault, CallFault> callFaults;
    // Weak so a session dies with its last outside owner. makeSession prunes expired entries, and
    // every walk over the list skips them.
    std::vector<std::weak_ptr<SimSession>> sessions;
    PassthroughSubject<CaptureNotification> notifications;
    // Hooks run outside the mutex, so they may call back into the machine. The starting hook runs
    // on every startRunning before the running check, and the started hook only after a successful
    // start.
    std::function<void()> sessionStartingHook;
    bool serverAway = false;  // devices of the hardware layer do not start
    std::function<void()> sessionStartedHook;
    // Runs after each successful createProcessTap, once the tap is stored and the mutex released.
    std::function<void()> tapCreatedHook;


    std::shared_ptr<DeviceRecord> findLocked(std::string_view uid) const;
    std::shared_ptr<DeviceRecord> findLocked(hal::ObjectID id) const;
    // Takes one pending failure of `fault`, if any.
    std::optional<PlatformError> takeFaultLocked(Fault fault);
    // Same as takeFaultLocked, for the hardware-layer calls registered with failCall.
    std::optional<hal::Status> takeHalFaultLocked(HalCall call);
    SimTap* tapLocked(hal::ObjectID id);
    AggregateRecord* aggregateLocked(hal::ObjectID id);
    media::StreamDescription tapFormatLocked(const SimTap& tap) const;
    std::optional<hal::Status> takePropertyFaultLocked(hal::ObjectID object, std::uint32_t selector, PropertyStep step);
    // Both only enqueue (listener calls on their queues, notifications on the main queue), so they are
    // safe under the mutex, and enqueueing there keeps the order in which things happened.
    void fireLocked(hal::ObjectID object, std::uint32_t selector);
    // The notification is moved into a main-queue task and reaches subscribers only when that
    // queue runs it.
    void postLocked(CaptureNotification notification);
    void setDefaultLocked(bool input, hal::ObjectID id);
    void setDefaultSystemOutputLocked(hal::ObjectID id);
};

namespace {

// One connected device, shared between the machine's device list and the capture device's weak
// pointer. present is cleared on disconnect and reset, so a capture device still held elsewhere
// reports itself as gone. locks counts configuration locks.
struct DeviceRecord {
    hal::ObjectID id;  // 0 for devices outside the hardware layer
    SimDevice spec;
    bool present = true;
    int locks = 0;
    std::shared_ptr<SimCaptureDevice> captureDevice;  // null when not known to the capture layer
};

}  // namespace

// Capture-layer view of a DeviceRecord. Each member reads the record through a weak pointer under
// the shared mutex, so after the record is dropped the name is empty and no media type matches.
class SimCaptureDevice final : public capture::CaptureDevice {
public:
    SimCaptureDevice(std::shared_ptr<SimMachine::State> state, std::weak_ptr<DeviceRecord> record, std::string uid)
        : state_(std::move(state)), record_(std::move(record)), uid_(std::move(uid)) {}

    std::string uniqueID() const override { return uid_; }
    std::string localizedName() const override {
        std::lock_guard lock(state_->mutex);
        auto r = record_.lock();
        return r ? r->spec.name : std::string();
    }
    bool hasMediaType(capture::MediaType type) const override {
        std::lock_guard lock(state_->mutex);
        auto r = record_.lock();
        if (!r) return false;
        // A camera answers only video, and any other device answers every type except video.
        return type == capture::MediaType::video ? r->spec.camera : !r->spec.camera;
    }
    void lockForConfiguration() override {
        std::lock_guard lock(state_->mutex);
        auto r = record_.lock();
        // A disconnected device throws before any injected fault is consulted, so such a call uses
        // up no fault.
        if (!r || !r->present)
            throw capture::makeError(capture::errorCode::deviceNotConnected, "The device is not connected.");
        if (auto error = state_->takeFaultLocked(Fault::lockForConfiguration)) throw *error;
        // Locks are counted: two locks need two unlocks, and an unlock at zero does nothing.
        ++r->locks;
    }
    void unlockForConfiguration() override {
        std::lock_guard lock(state_->mutex);
        if (auto r = record_.lock(); r && r->locks > 0) --r->locks;
    }
    // The caller must already hold the machine's mutex; makeDeviceInput calls it under its own
    // lock.
    bool presentLocked() const {
        auto r = record_.lock();
        return r && r->present;
    }

private:
    std::shared_ptr<SimMachine::State> state_;
    std::weak_ptr<DeviceRecord> record_;
    std::string uid_;
};

// A capture session whose inputs and outputs are guarded by the machine's mutex. running_ is
// atomic because isRunning() must not lock: disconnect, pushAudio and runningSessionCount call it
// while they hold that mutex.
class SimSession final : public capture::CaptureSession {
public:
    explicit SimSession(std::shared_ptr<SimMachine::State> state) : state_(std::move(state)) {}

    std::vector<std::shared_ptr<capture::DeviceInput>> inputs() const override {
        std::lock_guard lock(state_->mutex);
        return inputs_;
    }
    std::vector<std::shared_ptr<capture::AudioDataOutput>> outputs() const override {
        std::lock_guard lock(state_->mutex);
        return outputs_;
    }
    bool canAddInput(const capture::DeviceInput& input) const override {
        std::lock_guard lock(state_->mutex);
        return canAddInputLocked(input);
    }
    void addInput(std::shared_ptr<capture::DeviceInput> input) override {
        if (!input) return;
        std::lock_guard lock(state_->mutex);
        // A refused input (a duplicate, or one hit by an injected addInput fault) is dropped
        // silently. canAddInput takes faults the same way, so checking and then adding uses up two
        // pending faults.
        if (canAddInputLocked(*input)) inputs_.push_back(std::move(input));
    }
    void removeInput(const capture::DeviceInput& input) override {
        std::lock_guard lock(state_->mutex);
        std::erase_if(inputs_, [&](const auto& i) { return i.get() == &input; });
    }
    bool canAddOutput(const capture::AudioDataOutput& output) const override {
        std::lock_guard lock(state_->mutex);
        return canAddOutputLocked(output);
    }
    void addOutput(std::shared_ptr<capture::AudioDataOutput> output) override {
        if (!output) return;
        std::lock_guard lock(state_->mutex);
        if (canAddOutputLocked(*output)) outputs_.push_back(std::move(output));
    }
    void removeOutput(const capture::AudioDataOutput& output) override {
        std::lock_guard lock(state_->mutex);
        std::erase_if(outputs_, [&](const auto& o) { return o.get() == &output; });
    }

    // The starting hook is copied under the lock and run unlocked. A startRunning fault posts a
    // runtime error and leaves the session stopped; success posts the start notice and then runs
    // the started hook unlocked.
    void startRunning() override {
        std::function<void()> starting;
        {
            std::lock_guard lock(state_->mutex);
            starting = state_->sessionStartingHook;
        }
        if (starting) starting();
        std::function<void()> started;
        {
            std::lock_guard lock(state_->mutex);
            // Starting a running session does nothing and takes no fault, although the starting
            // hook has already run.
            if (running_.load()) return;
            if (auto error = state_->takeFaultLocked(Fault::startRunning)) {
                state_->postLocked({NotificationKind::sessionRuntimeError, this, nullptr, *error});
            } else {
                running_.store(true);
                state_->postLocked({NotificationKind::sessionDidStartRunning, this, nullptr, std::nullopt});
                started = state_->sessionStartedHook;
            }
        }
        if (started) started();
    }
    void stopRunning() override {
        {
            std::lock_guard lock(state_->mutex);
            // Stopping a stopped session posts nothing.
            if (!running_.load()) return;
            running_.store(false);
            state_->postLocked({NotificationKind::sessionDidStopRunning, this, nullptr, std::nullopt});
        }
    }
    bool isRunning() const override { return running_.load(); }

    // Stops on its own, as when the server goes away: the runtime error, then the stop notice.
    void failLocked(const PlatformError& error) {
        // Only a session that was running fails, so loseAudioServer posts nothing for stopped
        // sessions.
        if (!running_.exchange(false)) return;
        state_->postLocked({NotificationKind::sessionRuntimeError, this, nullptr, error});
        state_->postLocked({NotificationKind::sessionDidStopRunning, this, nullptr, std::nullopt});
    }

    // True when any input's device has this unique id; inputs whose device is null never match.
    bool recordsFromLocked(std::string_view uid) const {
        return std::any_of(inputs_.begin(), inputs_.end(),
                           [&](const auto& i) { return i->device() && i->device()->uniqueID() == uid; });
    }
    const std::vector<std::shared_ptr<capture::AudioDataOutput>>& outputsLocked() const { return outputs_; }

private:
    // Inputs are compared by address, so two inputs for the same device are both accepted.
    bool canAddInputLocked(const capture::DeviceInput& input) const {
        if (std::any_of(inputs_.begin(), inputs_.end(), [&](const auto& i) { return i.get() == &input; })) return false;
        return !state_->takeFaultLocked(Fault::addInput);
    }
    bool canAddOutputLocked(const capture::AudioDataOutput& output) const {
        if (std::any_of(outputs_.begin(), outputs_.end(), [&](const auto& o) { return o.get() == &output; }))
            return false;
        return !state_->takeFaultLocked(Fault::addOutput);
    }

    std::shared_ptr<SimMachine::State> state_;
    std::vector<std::shared_ptr<capture::DeviceInput>> inputs_;
    std::vector<std::shared_ptr<capture::AudioDataOutput>> outputs_;
    std::atomic<bool> running_{false};
};

// ---- state helpers ----------------------------------------------------------------------------------

std::shared_ptr<DeviceRecord> SimMachine::State::findLocked(std::string_view uid) const {
    // Compares only the uid, so devices without a hardware id, such as cameras, are found too.
    for (const auto& d : devices)
        if (d->spec.uid == uid) return d;
    return nullptr;
}

std::shared_ptr<DeviceRecord> SimMachine::State::findLocked(hal::ObjectID id) const {
    // Devices outside the hardware layer carry kUnknownObject, so that id must match none of them.
    if (id == hal::kUnknownObject) return nullptr;
    for (const auto& d : devices)
        if (d->id == id) return d;
    return nullptr;
}

std::optional<PlatformError> SimMachine::State::takeFaultLocked(Fault fault) {
    auto it = callFaults.find(fault);
    if (it == callFaults.end()) return std::nullopt;
    PlatformError error = it->second.error;
    // Example: failNext with times 3 answers three calls and then erases the entry; a negative
    // count never reaches zero and stays until clearFaults or reset.
    if (it->second.remaining > 0 && --it->second.remaining == 0) callFaults.erase(it);
    return error;
}

std::optional<hal::Status> SimMachine::State::takeHalFaultLocked(HalCall call) {
    auto it = halFaults.find(call);
    if (it == halFaults.end()) return std::nullopt;
    const hal::Status status = it->second.status;
    if (it->second.remaining > 0 && --it->second.remaining == 0) halFaults.erase(it);
    return status;
}

SimTap* SimMachine::State::tapLocked(hal::ObjectID id) {
    for (auto& tap : taps)
        if (tap.id == id) return &tap;
    return nullptr;
}

AggregateRecord* SimMachine::State::aggregateLocked(hal::ObjectID id) {
    for (auto& device : aggregates)
        if (device.id == id) return &device;
    return nullptr;
}

// A format set through setTapFormat wins. Otherwise the tap reports non-interleaved float32 at
// 48000 Hz, with one channel for a mono tap and two for any other.
media::StreamDescription SimMachine::State::tapFormatLocked(const SimTap& tap) const {
    if (tapFormat) return *tapFormat;
    media::StreamDescription d;
    d.sampleType = media::SampleType::float32;
    d.sampleRate = 48000;
    d.channelCount = tap.description.mono ? 1 : 2;
    d.interleaved = false;
    return d;
}

std::optional<hal::Status> SimMachine::State::takePropertyFaultLocked(hal::ObjectID object, std::uint32_t selector,
                                                                      PropertyStep step) {
    // The first matching fault in insertion order is taken. An object of kUnknownObject matches
    // every object, and step both matches either query.
    for (auto it = propertyFaults.begin(); it != propertyFaults.end(); ++it) {
        if (it->selector != selector || (it->object != hal::kUnknownObject && it->object != object)) continue;
        if (it->step != PropertyStep::both && it->step != step) continue;
        const hal::Status status = it->status;
        // The erase is followed at once by the return, so the invalidated iterator is not used
        // again.
        if (it->remaining > 0 && --it->remaining == 0) propertyFaults.erase(it);
        return status;
    }
    return std::nullopt;
}

// Each queued call captures the registration's shared_ptr, so it survives removal, and checks
// alive on the listener's queue before calling.
void SimMachine::State::fireLocked(hal::ObjectID object, std::uint32_t selector) {
    for (const auto& reg : registrations) {
        if (reg->object != object || reg->address.selector != selector) continue;
        reg->queue->async([reg] {
            if (!reg->alive.load()) return;
            // The listener receives only this one address, as a one-element span.
            const hal::PropertyAddress changed = reg->address;
            (*reg->listener)(std::span<const hal::PropertyAddress>(&changed, 1));
        });
    }
}

void SimMachine::State::postLocked(CaptureNotification notification) {
    // The subject lives as long as the machine, which lives as long as the process.
    DispatchQueue::main().async([subject = &notifications, n = std::move(notification)] { subject->send(n); });
}

void SimMachine::State::setDefaultLocked(bool input, hal::ObjectID id) {
    auto& current = input ? defaultInput : defaultOutput;
    // Setting the same id again fires no listener.
    if (current == id) return;
    current = id;
    fireLocked(hal::kSystemObject, input ? hal::selector::defaultInputDevice : hal::selector::defaultOutputDevice);
}

void SimMachine::State::setDefaultSystemOutputLocked(hal::ObjectID id) {
    if (defaultSystemOutput == id) return;
    defaultSystemOutput = id;
    fireLocked(hal::kSystemObject, hal::selector::defaultSystemOutputDevice);
}

// ---- the hardware layer -------------------------------------------------------------------------------

namespace {

// Hardware-layer front end over the shared state. Every call takes the mutex and consults injected
// HAL or property faults before it looks at its arguments, so even an invalid call uses up a
// pending fault.
class SimHardware final : public hal::AudioHardware {
public:
    explicit SimHardware(std::shared_ptr<SimMachine::State> state) : state_(std::move(state)) {}

    hal::Status propertyDataSize(hal::ObjectID object, const hal::PropertyAddress& address,
                                 std::uint32_t& outDataSize) const override {
        std::lock_guard lock(state_->mutex);
        // The size query and the data read are faulted separately, so a test can make one step
        // fail while the other succeeds.
        if (auto failed = state_->takePropertyFaultLocked(object, address.selector, PropertyStep::sizeQuery))
            return *failed;
        hal::PropertyValue value;
        const hal::Status status = valueLocked(object, address, value);
        if (status != hal::status::noError) return status;
        outDataSize = hal::valueSize(value);
        return hal::status::noError;
    }

    hal::Status propertyData(hal::ObjectID object, const hal::PropertyAddress& address, std::uint32_t& ioDataSize,
                             hal::PropertyValue& value) const override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->takePropertyFaultLocked(object, address.selector, PropertyStep::dataRead))
            return *failed;
        hal::PropertyValue found;
        const hal::Status status = valueLocked(object, address, found);
        if (status != hal::status::noError) return status;
        // answerRead fills `value` from `found` and uses ioDataSize to report the outcome.
        return hal::answerRead(std::move(found), ioDataSize, value);
    }

    hal::Status addPropertyListener(hal::ObjectID object, const hal::PropertyAddress& address, DispatchQueue& queue,
                                    hal::PropertyListenerRef listener) override {
        // A null listener is rejected before the mutex is taken.
        if (!listener) return hal::status::parameterError;
        std::lock_guard lock(state_->mutex);
        // Listeners can be added only on the system object or on a device in the machine's list;
        // taps and aggregates are refused with badObject.
        if (object != hal::kSystemObject && !state_->findLocked(object)) return hal::status::badObject;
        auto reg = std::make_shared<Registration>();
        reg->object = object;
        reg->address = address;
        reg->queue = &queue;
        reg->listener = std::move(listener);
        state_->registrations.push_back(std::move(reg));
        return hal::status::noError;
    }

    hal::Status removePropertyListener(hal::ObjectID object, const hal::PropertyAddress& address, DispatchQueue& queue,
                                       const hal::PropertyListenerRef& listener) override {
        std::shared_ptr<Registration> removed;
        {
            std::lock_guard lock(state_->mutex);
            auto& regs = state_->registrations;
            auto it = std::find_if(regs.begin(), regs.end(), [&](const auto& r) {
                // All four parts must match, including the listener reference, so the same
                // listener registered on another queue stays in place.
                return r->object == object && r->address == address && r->queue == &queue && r->listener == listener;
            });
            if (it == regs.end()) return hal::status::illegalOperation;
            (*it)->alive.store(false);
            // alive is cleared first, so calls already queued for this listener skip it.
            removed = std::move(*it);
            regs.erase(it);
        }
        return hal::status::noError;  // `removed` (and what the listener captures) is released unlocked
    }

    hal::Status createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap) override {
        std::function<void()> created;
        {
            std::lock_guard lock(state_->mutex);
            if (auto failed = state_->takeHalFaultLocked(HalCall::createProcessTap)) return *failed;
            if (description.uuid.empty()) return hal::status::parameterError;
            // The tap is stored with the current default output id.
            SimTap tap{state_->nextID++, description, state_->defaultOutput};
            outTap = tap.id;
            state_->taps.push_back(std::move(tap));
            created = state_->tapCreatedHook;
        }
        // The hook runs after the mutex is released, so it may query the tap it was told about.
        if (created) created();
        return hal::status::noError;
    }

    hal::Status destroyProcessTap(hal::ObjectID tap) override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->takeHalFaultLocked(HalCall::destroyProcessTap)) return *failed;
        // erase_if returns the number removed, so an unknown tap id gives badObject.
        const auto removed = std::erase_if(state_->taps, [tap](const SimTap& t) { return t.id == tap; });
        return removed ? hal::status::noError : hal::status::badObject;
    }

    hal::Status createAggregateDevice(const hal::AggregateDeviceDescription& description,
                                      hal::ObjectID& outDevice) override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->takeHalFaultLocked(HalCall::createAggregateDevice)) return *failed;
        if (description.name.empty() || description.uid.empty()) return hal::status::parameterError;
        // Every sub-tap must name the uuid of a tap that exists. Example: one unknown uid among
        // three fails the whole call with badObject and creates nothing.
        for (const auto& sub : description.taps) {
            if (std::none_of(state_->taps.begin(), state_->taps.end(),
                             [&](const SimTap& t) { return t.description.uuid == sub.uid; }))
                return hal::status::badObject;
        }
        AggregateRecord record{state_->nextID++, description, {}};
        outDevice = record.id;
        state_->aggregates.push_back(std::move(record));
        return hal::status::noError;
    }

    hal::Status destroyAggregateDevice(hal::ObjectID device) override {
        std::vector<IOProcRecord> released;  // blocks are released unlocked
        {
            std::lock_guard lock(state_->mutex);
            if (auto failed = state_->takeHalFaultLocked(HalCall::destroyAggregateDevice)) return *failed;
            auto& all = state_->aggregates;
            auto it = std::find_if(all.begin(), all.end(), [device](const auto& a) { return a.id == device; });
            if (it == all.end()) return hal::status::badObject;
            released = std::move(it->procs);
            all.erase(it);
        }
        return hal::status::noError;
    }

    hal::Status createIOProcID(hal::ObjectID device, DispatchQueue& queue, hal::IOBlock block,
                               hal::IOProcID& outProc) override {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->takeHalFaultLocked(HalCall::createIOProc)) return *failed;
        auto* aggregate = state_->aggregateLocked(device);
        // An id that names a real device gives illegalOperation, and an unknown id gives
        // badObject.
        if (!aggregate) return state_->findLocked(device) ? hal::status::illegalOperation : hal::status::badObject;
        if (!block) return hal::status::parameterError;
        // IO procedure ids come from their own counter starting at 1, and every new procedure
        // starts stopped.
        IOProcRecord proc{state_->nextProcID++, &queue, std::make_shared<const hal::IOBlock>(std::move(block)), false,
                          nullptr};
        outProc = proc.id;
        aggregate->procs.push_back(std::move(proc));
        return hal::status::noError;
    }

    hal::Status destroyIOProcID(hal::ObjectID device, hal::IOProcID proc) override {
        std::shared_ptr<const hal::IOBlock> released;
        {
            std::lock_guard lock(state_->mutex);
            if (auto failed = state_->takeHalFaultLocked(HalCall::destroyIOProc)) return *failed;
            auto* aggregate = state_->aggregateLocked(device);
            if (!aggregate) return hal::status::badObject;
            auto it = std::find_if(aggregate->procs.begin(), aggregate->procs.end(),
                                   [proc](const auto& p) { return p.id == proc; });
            if (it == aggregate->procs.end()) return hal::status::badObject;
            released = std::move(it->block);
            aggregate->procs.erase(it);
        }
        return hal::status::noError;
    }

    hal::Status deviceStart(hal::ObjectID device, hal::IOProcID proc) override { return setRunning(device, proc, true); }
    hal::Status deviceStop(hal::ObjectID device, hal::IOProcID proc) override { return setRunning(device, proc, false); }

    hal::Status setIOProcStoppedHandler(hal::ObjectID device, hal::IOProcID proc,
                                        hal::IOStoppedHandler handler) override {
        // Declared before the lock guard, so the replaced handler is destroyed after the mutex is
        // released.
        std::shared_ptr<const hal::IOStoppedHandler> released;
        std::lock_guard lock(state_->mutex);
        auto* aggregate = state_->aggregateLocked(device);
        if (!aggregate) return hal::status::badObject;
        for (auto& p : aggregate->procs) {
            if (p.id != proc) continue;
            released = std::exchange(
                p.stopped, handler ? std::make_shared<const hal::IOStoppedHandler>(std::move(handler)) : nullptr);
            return hal::status::noError;
        }
        return hal::status::badObject;
    }

private:
    // The fault check comes first. After it, while the server is away, a start fails with
    // badDevice, but a stop still goes through.
    hal::Status setRunning(hal::ObjectID device, hal::IOProcID proc, bool running) {
        std::lock_guard lock(state_->mutex);
        if (auto failed = state_->takeHalFaultLocked(running ? HalCall::deviceStart : HalCall::deviceStop))
            return *failed;
        if (running && state_->serverAway) return hal::status::badDevice;
        auto* aggregate = state_->aggregateLocked(device);
        if (!aggregate) return state_->findLocked(device) ? hal::status::illegalOperation : hal::status::badObject;
        for (auto& p : aggregate->procs) {
            if (p.id != proc) continue;
            p.running = running;
            return hal::status::noError;
        }
        return hal::status::badObject;
    }

    // Resolves the object in a fixed order: the system object, then taps, then aggregates, then
    // devices. Ids drawn from nextID are distinct across these kinds.
    hal::Status valueLocked(hal::ObjectID object, const hal::PropertyAddress& address, hal::PropertyValue& out) const {
        if (object == hal::kSystemObject) {
            switch (address.selector) {
                case hal::selector::devices: {
                    std::vector<hal::ObjectID> ids;
                    for (const auto& d : state_->devices)
                        if (d->id != hal::kUnknownObject) ids.push_back(d->id);
                    out = std::move(ids);
                    return hal::status::noError;
                }
                case hal::selector::defaultInputDevice: out = state_->defaultInput; return hal::status::noError;
                case hal::selector::defaultOutputDevice: out = state_->defaultOutput; return hal::status::noError;
                case hal::selector::defaultSystemOutputDevice:
                    out = state_->defaultSystemOutput;
                    return hal::status::noError;
                default: return hal::status::unknownProperty;
            }
        }
        if (auto* tap = state_->tapLocked(object)) {
            if (address.selector != hal::selector::tapFormat) return hal::status::unknownProperty;
            out = state_->tapFormatLocked(*tap);
            return hal::status::noError;
        }
        if (auto* aggregate = state_->aggregateLocked(object)) {
            switch (address.selector) {
                case hal::selector::name: out = aggregate->description.name; return hal::status::noError;
                case hal::selector::deviceUID: out = aggregate->description.uid; return hal::status::noError;
                default: return hal::status::unknownProperty;
            }
        }
        auto device = state_->findLocked(object);
        if (!device) return hal::status::badObject;
        switch (address.selector) {
            case hal::selector::name: out = device->spec.name; return hal::status::noError;
            case hal::selector::deviceUID: out = device->spec.uid; return hal::status::noError;
            case hal::selector::streamConfiguration:
                // Only input and output scopes carry a stream configuration; any other scope gives
                // unknownProperty.
                if (address.scope == hal::scope::input) {
                    out = hal::StreamConfiguration{device->spec.inputStreams};
                } else if (address.scope == hal::scope::output) {
                    out = hal::StreamConfiguration{device->spec.outputStreams};
                } else {
                    return hal::status::unknownProperty;
                }
                return hal::status::noError;
            default: return hal::status::unknownProperty;
        }
    }

    std::shared_ptr<SimMachine::State> state_;
};

// ---- the capture layer --------------------------------------------------------------------------------

class SimCaptureSystem final : public capture::CaptureSystem {
public:
    explicit SimCaptureSystem(std::shared_ptr<SimMachine::State> state) : state_(std::move(state)) {}

    AuthorizationStatus authorizationStatus() const override {
        std::lock_guard lock(state_->mutex);
        return state_->authorization;
    }

    // Every call is counted. With status notDetermined, an automatic answer settles the status and
    // completes; without one, the completion waits for answerAccessRequest. Any other status
    // completes at once with whether it is authorized. Completions are handed to runTask, never
    // called under the mutex.
    void requestAccess(std::function<void(bool granted)> completion) override {
        if (!completion) return;
        std::lock_guard lock(state_->mutex);
        ++state_->requestCount;
        // The automatic answer also changes the status, so later requests take the last branch.
        if (state_->authorization == AuthorizationStatus::notDetermined && state_->automaticAnswer) {
            const bool granted = *state_->automaticAnswer;
            state_->authorization = granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
            runTask([completion = std::move(completion), granted] { completion(granted); });
        } else if (state_->authorization == AuthorizationStatus::notDetermined) {
            state_->pendingRequests.push_back(std::move(completion));
        } else {
            const bool granted = state_->authorization == AuthorizationStatus::authorized;
            runTask([completion = std::move(completion), granted] { completion(granted); });
        }
    }

    std::vector<std::shared_ptr<capture::CaptureDevice>> audioDevices() const override {
        std::lock_guard lock(state_->mutex);
        std::vector<std::shared_ptr<capture::CaptureDevice>> out;
        for (const auto& d : state_->devices)
            if (isAudioCaptureDevice(*d)) out.push_back(d->captureDevice);
        return out;
    }

    std::shared_ptr<capture::CaptureDevice> defaultAudioDevice() const override {
        std::lock_guard lock(state_->mutex);
        // The default input must also be known to capture. A default input connected with
        // knownToCapture false gives null here.
        auto d = state_->findLocked(state_->defaultInput);
        return d && isAudioCaptureDevice(*d) ? d->captureDevice : nullptr;
    }

    std::shared_ptr<capture::CaptureDevice> deviceWithUniqueID(std::string_view uniqueID) const override {
        std::lock_guard lock(state_->mutex);
        auto d = state_->findLocked(uniqueID);
        return d ? d->captureDevice : nullptr;
    }

    std::shared_ptr<capture::DeviceInput> makeDeviceInput(std::shared_ptr<capture::CaptureDevice> device) override {
        if (!device) throw capture::makeError(capture::errorCode::unknown, "No device given.");
        std::lock_guard lock(state_->mutex);
        // Only devices made by this machine are accepted; any other CaptureDevice counts as not
        // connected.
        auto* sim = dynamic_cast<SimCaptureDevice*>(device.get());
        if (sim == nullptr || !sim->presentLocked())
            throw capture::makeError(capture::errorCode::deviceNotConnected, "The device is not connected.");
        if (auto error = state_->takeFaultLocked(Fault::makeDeviceInput)) throw *error;
        return std::make_shared<capture::DeviceInput>(std::move(device));
    }

    std::shared_ptr<capture::CaptureSession> makeSession() override {
        auto session = std::make_shared<SimSession>(state_);
        std::lock_guard lock(state_->mutex);
        // Expired sessions are pruned here, which keeps the list from growing with every
        // makeSession call.
        std::erase_if(state_->sessions, [](const auto& w) { return w.expired(); });
        state_->sessions.push_back(session);
        return session;
    }

    const PassthroughSubject<CaptureNotification>& notifications() const override { return state_->notifications; }

private:
    // An audio capture device needs a capture view, must not be a camera and must have input
    // streams.
    static bool isAudioCaptureDevice(const DeviceRecord& d) {
        return d.captureDevice && !d.spec.camera && !d.spec.inputStreams.empty();
    }

    std::shared_ptr<SimMachine::State> state_;
};

}  // namespace

// ---- the test's controls ----------------------------------------------------------------------------

SimMachine::SimMachine() : state_(std::make_shared<State>()) {}
SimMachine::~SimMachine() = default;

// Returns the machine to its starting state. Anything that can hold user code is moved out under
// the lock and destroyed after this function releases it: registrations, pending completions, IO
// blocks and held cycles. Pending completions and held cycles are dropped without being called.
// nextID and nextProcID keep counting.
void SimMachine::reset() {
    std::vector<std::shared_ptr<Registration>> dropped;
    std::vector<std::function<void(bool)>> pending;
    std::vector<std::shared_ptr<const hal::IOBlock>> released;
    std::vector<std::pair<DispatchQueue*, std::function<void()>>> heldCycles;
    {
        std::lock_guard lock(state_->mutex);
        // Clears alive first, so listener calls already queued do nothing.
        for (auto& r : state_->registrations) r->alive.store(false);
        dropped.swap(state_->registrations);
        pending.swap(state_->pendingRequests);
        // Capture devices held elsewhere now report the device as not connected.
        for (auto& d : state_->devices) d->present = false;
        state_->devices.clear();
        state_->defaultInput = state_->defaultOutput = state_->defaultSystemOutput = hal::kUnknownObject;
        state_->taps.clear();
        for (auto& a : state_->aggregates)
            for (auto& p : a.procs) released.push_back(std::move(p.block));
        state_->aggregates.clear();
        state_->tapFormat.reset();
        state_->halFaults.clear();
        state_->holdingCycles = false;
        heldCycles.swap(state_->heldCycles);
        state_->authorization = AuthorizationStatus::authorized;
        state_->automaticAnswer.reset();
        state_->requestCount = 0;
        state_->propertyFaults.clear();
        state_->callFaults.clear();
        state_->sessions.clear();
        state_->sessionStartingHook = nullptr;
        state_->sessionStartedHook = nullptr;
        state_->serverAway = false;
        state_->tapCreatedHook = nullptr;
    }
    // The system and screen are reset after this mutex is released.
    simSystem().reset();
    simScreen().reset();
}

// A camera gets no hardware id, is reported only to the capture layer, and returns kUnknownObject.
// Any other device takes the next id, notifies devices listeners, and fills each empty default
// slot for which it has streams. Example: on an empty machine, a device with both input and output
// streams becomes default input, output and system output, firing four listener groups.
hal::ObjectID SimMachine::connect(SimDevice device) {
    hal::ObjectID id = hal::kUnknownObject;
    {
        std::lock_guard lock(state_->mutex);
        auto record = std::make_shared<DeviceRecord>();
        if (!device.camera) id = state_->nextID++;
        record->id = id;
        record->spec = std::move(device);
        // A capture view exists only for devices known to capture and for cameras; only those get
        // connect and disconnect notices.
        if (record->spec.knownToCapture || record->spec.camera)
            record->captureDevice = std::make_shared<SimCaptureDevice>(state_, record, record->spec.uid);
        state_->devices.push_back(record);
        if (id != hal::kUnknownObject) {
            state_->fireLocked(hal::kSystemObject, hal::selector::devices);
            if (!record->spec.inputStreams.empty() && state_->defaultInput == hal::kUnknownObject)
                state_->setDefaultLocked(true, id);
            if (!record->spec.outputStreams.empty() && state_->defaultOutput == hal::kUnknownObject)
                state_->setDefaultLocked(false, id);
            if (!record->spec.outputStreams.empty() && state_->defaultSystemOutput == hal::kUnknownObject)
                state_->setDefaultSystemOutputLocked(id);
        }
        if (record->captureDevice)
            state_->postLocked({NotificationKind::deviceWasConnected, nullptr, record->captureDevice, std::nullopt});
    }
    return id;
}

// Running sessions that record from the device get a runtime error, but this does not stop them.
// Hardware listeners hear of the removal, and each default slot the device held moves to a
// remaining device.
void SimMachine::disconnect(std::string_view uid) {
    {
        std::lock_guard lock(state_->mutex);
        auto record = state_->findLocked(uid);
        if (!record) return;
        record->present = false;
        std::erase(state_->devices, record);
        if (record->captureDevice)
            state_->postLocked(
                {NotificationKind::deviceWasDisconnected, nullptr, record->captureDevice, std::nullopt});
        for (const auto& weak : state_->sessions) {
            auto session = weak.lock();
            if (session && session->isRunning() && session->recordsFromLocked(uid))
                state_->postLocked({NotificationKind::sessionRuntimeError, session.get(), nullptr,
                                    capture::makeError(capture::errorCode::deviceWasDisconnected,
                                                       "The device was disconnected.")});
        }
        if (record->id != hal::kUnknownObject) {
            state_->fireLocked(hal::kSystemObject, hal::selector::devices);
            // The new default is the first remaining hardware device, in connection order, with
            // streams of the needed direction, or kUnknownObject when there is none.
            auto firstWith = [&](bool input) {
                for (const auto& d : state_->devices) {
                    const auto& streams = input ? d->spec.inputStreams : d->spec.outputStreams;
                    if (d->id != hal::kUnknownObject && !streams.empty()) return d->id;
                }
                return hal::kUnknownObject;
            };
            if (state_->defaultInput == record->id) state_->setDefaultLocked(true, firstWith(true));
            if (state_->defaultOutput == record->id) state_->setDefaultLocked(false, firstWith(false));
            if (state_->defaultSystemOutput == record->id) state_->setDefaultSystemOutputLocked(firstWith(false));
        }
    }
}

namespace {
// An empty uid clears the default. An unknown uid, or a device without a hardware id, leaves the
// default unchanged.
void setDefault(SimMachine::State& state, bool input, std::string_view uid) {
    {
        std::lock_guard lock(state.mutex);
        hal::ObjectID id = hal::kUnknownObject;
        if (!uid.empty()) {
            auto record = state.findLocked(uid);
            if (!record || record->id == hal::kUnknownObject) return;
            id = record->id;
        }
        state.setDefaultLocked(input, id);
    }
}
}  // namespace

// Same rules as setDefault: an empty uid clears the slot, and an unknown or non-hardware device
// changes nothing.
void SimMachine::setDefaultSystemOutput(std::string_view uid) {
    std::lock_guard lock(state_->mutex);
    hal::ObjectID id = hal::kUnknownObject;
    if (!uid.empty()) {
        auto record = state_->findLocked(uid);
        if (!record || record->id == hal::kUnknownObject) return;
        id = record->id;
    }
    state_->setDefaultSystemOutputLocked(id);
}

void SimMachine::setDefaultInput(std::string_view uid) { setDefault(*state_, true, uid); }
void SimMachine::setDefaultOutput(std::string_view uid) { setDefault(*state_, false, uid); }

void SimMachine::rename(std::string_view uid, std::string name) {
    {
        std::lock_guard lock(state_->mutex);
        auto record = state_->findLocked(uid);
        if (!record) return;
        record->spec.name = std::move(name);
        // Only devices with a hardware id notify name listeners; the capture layer gets no notice
        // of a rename.
        if (record->id != hal::kUnknownObject) state_->fireLocked(record->id, hal::selector::name);
    }
}

hal::ObjectID SimMachine::objectID(std::string_view uid) const {
    std::lock_guard lock(state_->mutex);
    auto record = state_->findLocked(uid);
    return record ? record->id : hal::kUnknownObject;
}

hal::ObjectID SimMachine::defaultInput() const {
    std::lock_guard lock(state_->mutex);
    return state_->defaultInput;
}

bool SimMachine::isLockedForConfiguration(std::string_view uid) const {
    std::lock_guard lock(state_->mutex);
    auto record = state_->findLocked(uid);
    return record && record->locks > 0;
}

void SimMachine::setAuthorizationStatus(AuthorizationStatus status) {
    std::lock_guard lock(state_->mutex);
    state_->authorization = status;
}

// nullopt removes the automatic answer, so later notDetermined requests wait again.
void SimMachine::setAutomaticAccessAnswer(std::optional<bool> granted) {
    std::lock_guard lock(state_->mutex);
    state_->automaticAnswer = granted;
}

std::size_t SimMachine::pendingAccessRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->pendingRequests.size();
}

std::size_t SimMachine::accessRequestCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->requestCount;
}

// The status is set even when no request is pending. Completions are taken under the lock and
// handed to runTask after it is released.
void SimMachine::answerAccessRequest(bool granted) {
    std::vector<std::function<void(bool)>> pending;
    {
        std::lock_guard lock(state_->mutex);
        state_->authorization = granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
        pending.swap(state_->pendingRequests);
    }
    for (auto& completion : pending) runTask([completion = std::move(completion), granted] { completion(granted); });
}

// Returns one count per output reached. Example: two running sessions record from the uid, one
// with two outputs and one with one, giving 3. With evenIfStopped set, stopped sessions receive
// the buffer too.
std::size_t SimMachine::pushAudio(std::string_view uid, media::SampleBuffer buffer, bool evenIfStopped) {
    auto shared = std::make_shared<const media::SampleBuffer>(std::move(buffer));
    std::size_t delivered = 0;
    // Delivered under the lock so that a concurrent stopRunning() cannot be overtaken.
    std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->sessions) {
        auto session = weak.lock();
        if (!session || (!evenIfStopped && !session->isRunning()) || !session->recordsFromLocked(uid)) continue;
        for (const auto& output : session->outputsLocked()) {
            output->deliver(shared);
            ++delivered;
        }
    }
    return delivered;
}

void SimMachine::setSessionStartingHook(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->sessionStartingHook = std::move(hook);
}

void SimMachine::setSessionStartedHook(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->sessionStartedHook = std::move(hook);
}

void SimMachine::setTapCreatedHook(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->tapCreatedHook = std::move(hook);
}

void SimMachine::setTapFormat(std::optional<media::StreamDescription> format) {
    std::lock_guard lock(state_->mutex);
    state_->tapFormat = format;
}

std::size_t SimMachine::pushTapAudio(const media::SampleBuffer& buffer) {
    // One copy of the samples per push, shared by every procedure it reaches; each cycle gets its own
    // list of views, as a device hands each IO procedure its own buffer list.
    const auto& description = buffer.formatDescription();
    // Without a format description nothing is copied, and each cycle gets an input list with no
    // buffers.
    auto frames = std::make_shared<std::vector<std::vector<std::byte>>>();
    if (description) {
        const auto count = static_cast<std::int32_t>(buffer.numSamples());
        // Each buffer is sized samples times bytes per frame. Example: 480 samples at 8 bytes per
        // frame gives 3840 bytes per buffer.
        frames->resize(description->bufferCount(),
                       std::vector<std::byte>(static_cast<std::size_t>(count) * description->bytesPerFrame()));
        media::AudioBufferList list;
        for (auto& b : *frames)
            list.buffers.push_back({description->channelsPerBuffer(), static_cast<std::uint32_t>(b.size()), b.data()});
        buffer.copyPCMData(0, count, list);
    }
    const std::uint32_t channelsPerBuffer = description ? description->channelsPerBuffer() : 0;
    std::size_t delivered = 0;
    std::lock_guard lock(state_->mutex);
    for (const auto& aggregate : state_->aggregates) {
        // Aggregates without taps receive no cycles and are not counted.
        if (aggregate.description.taps.empty()) continue;
        for (const auto& proc : aggregate.procs) {
            // Only running procedures are counted; a held cycle counts even though it has not run
            // yet.
            if (!proc.running) continue;
            ++delivered;
            // Each cycle builds its own list of views over the shared frames and passes an empty
            // output list and zeroed timestamps.
            auto cycle = [block = proc.block, frames, channelsPerBuffer] {
                media::AudioBufferList input;
                for (auto& b : *frames)
                    input.buffers.push_back({channelsPerBuffer, static_cast<std::uint32_t>(b.size()), b.data()});
                media::AudioBufferList output;
                const hal::AudioTimeStamp now{};
                (*block)(now, input, now, output, now);
            };
            if (state_->holdingCycles) {
                state_->heldCycles.emplace_back(proc.queue, std::move(cycle));
            } else {
                proc.queue->async(std::move(cycle));
            }
        }
    }
    return delivered;
}

void SimMachine::holdTapCycles() {
    std::lock_guard lock(state_->mutex);
    state_->holdingCycles = true;
}

// Sends every held cycle to its queue, then runs an empty sync on each queue in turn, so all
// released cycles have run before this returns.
void SimMachine::releaseTapCycles() {
    std::vector<std::pair<DispatchQueue*, std::function<void()>>> held;
    {
        std::lock_guard lock(state_->mutex);
        state_->holdingCycles = false;
        held.swap(state_->heldCycles);
    }
    for (auto& [queue, cycle] : held) queue->async(std::move(cycle));
    // One sync per held cycle; a queue with several cycles is synced several times.
    for (auto& [queue, cycle] : held) queue->sync([] {});
}

std::vector<SimTap> SimMachine::taps() const {
    std::lock_guard lock(state_->mutex);
    return state_->taps;
}

std::vector<SimAggregateDevice> SimMachine::aggregateDevices() const {
    std::lock_guard lock(state_->mutex);
    std::vector<SimAggregateDevice> out;
    for (const auto& a : state_->aggregates) {
        SimAggregateDevice d{a.id, a.description, {}, {}};
        for (const auto& p : a.procs) {
            d.ioProcs.push_back(p.id);
            if (p.running) d.runningIOProcs.push_back(p.id);
        }
        out.push_back(std::move(d));
    }
    return out;
}

// A count of zero does nothing, and a negative count fails every call until cleared. A new fault
// for the same call replaces the old one.
void SimMachine::failCall(HalCall call, hal::Status status, int times) {
    if (times == 0) return;
    std::lock_guard lock(state_->mutex);
    state_->halFaults.insert_or_assign(call, HalFault{status, times});
}

void SimMachine::failNext(Fault fault, int times) { failNext(fault, defaultError(fault), times); }

// Same count rules as failCall, with one fault per Fault kind.
void SimMachine::failNext(Fault fault, PlatformError error, int times) {
    if (times == 0) return;
    std::lock_guard lock(state_->mutex);
    state_->callFaults.insert_or_assign(fault, CallFault{std::move(error), times});
}

// Faults are appended, so several can stack for the same selector; takePropertyFaultLocked uses
// the earliest match first.
void SimMachine::failProperty(hal::ObjectID object, std::uint32_t selector, hal::Status status, PropertyStep step,
                              int times) {
    if (times == 0) return;
    std::lock_guard lock(state_->mutex);
    state_->propertyFaults.push_back(PropertyFault{object, selector, status, step, times});
}

void SimMachine::clearFaults() {
    std::lock_guard lock(state_->mutex);
    state_->propertyFaults.clear();
    state_->callFaults.clear();
    state_->halFaults.clear();
}

// Posts to every live session, running or not, and changes no session's state.
void SimMachine::postRuntimeError(std::int64_t code, std::string description) {
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& weak : state_->sessions) {
            if (auto session = weak.lock())
                state_->postLocked({NotificationKind::sessionRuntimeError, session.get(), nullptr,
                                    capture::makeError(code, description)});
        }
    }
}

// Marks each running procedure stopped and queues its stopped handler with the cause. Returns how
// many were running.
std::size_t SimMachine::stopTapIO(const std::string& cause) {
    std::lock_guard lock(state_->mutex);
    std::size_t stopped = 0;
    for (auto& aggregate : state_->aggregates) {
        for (auto& proc : aggregate.procs) {
            if (!proc.running) continue;
            proc.running = false;
            ++stopped;
            if (proc.stopped) proc.queue->async([handler = proc.stopped, cause] { (*handler)(cause); });
        }
    }
    return stopped;
}

// Running sessions fail first and the server is marked away, so new device starts fail. stopTapIO
// takes the mutex itself, which is why it runs after the block is left. The screen side is told
// last.
void SimMachine::loseAudioServer(const std::string& cause) {
    {
        std::lock_guard lock(state_->mutex);
        const auto error = capture::makeError(capture::errorCode::mediaServicesWereReset, "Recording failed: " + cause);
        for (const auto& weak : state_->sessions)
            if (auto session = weak.lock()) session->failLocked(error);
        state_->serverAway = true;
    }
    stopTapIO(cause);
    simScreen().setServerAway(screen::makeStreamError(screen::streamErrorCode::internalError, cause));
}

// Gives every hardware device a fresh id and moves each default slot along with it, then fires
// devices and all three default selectors. Example: device 100 as default input becomes 103 when
// nextID is 103. Listeners registered on an old device id no longer match any device.
void SimMachine::restoreAudioServer() {
    simScreen().setServerAway(std::nullopt);
    std::lock_guard lock(state_->mutex);
    state_->serverAway = false;
    for (const auto& device : state_->devices) {
        if (device->id == hal::kUnknownObject) continue;
        const hal::ObjectID renewed = state_->nextID++;
        for (auto* slot : {&state_->defaultInput, &state_->defaultOutput, &state_->defaultSystemOutput})
            if (*slot == device->id) *slot = renewed;
        device->id = renewed;
    }
    state_->fireLocked(hal::kSystemObject, hal::selector::devices);
    state_->fireLocked(hal::kSystemObject, hal::selector::defaultInputDevice);
    state_->fireLocked(hal::kSystemObject, hal::selector::defaultOutputDevice);
    state_->fireLocked(hal::kSystemObject, hal::selector::defaultSystemOutputDevice);
}

void SimMachine::notifyPropertyChanged(hal::ObjectID object, std::uint32_t selector) {
    std::lock_guard lock(state_->mutex);
    state_->fireLocked(object, selector);
}

// Counts by object and selector only, across every scope and queue.
std::size_t SimMachine::listenerCount(hal::ObjectID object, std::uint32_t selector) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(
        state_->registrations.begin(), state_->registrations.end(),
        [&](const auto& r) { return r->object == object && r->address.selector == selector; }));
}

std::size_t SimMachine::runningSessionCount() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->sessions.begin(), state_->sessions.end(), [](const auto& w) {
        auto s = w.lock();
        return s && s->isRunning();
    }));
}

// Gathers settings from every live session recording from the uid, running or not.
std::vector<capture::AudioSettings> SimMachine::outputSettings(std::string_view uid) const {
    std::vector<capture::AudioSettings> out;
    std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->sessions) {
        auto session = weak.lock();
        if (!session || !session->recordsFromLocked(uid)) continue;
        for (const auto& output : session->outputsLocked()) out.push_back(output->audioSettings());
    }
    return out;
}

SimMachine& machine() {
    static auto* instance = new SimMachine();  // lives as long as the process, like every backend
    return *instance;
}

// Both layers share the process-wide machine's state. The system and screen are wrapped with
// deleters that do nothing. The environment is applied on every call, so this can throw
// std::runtime_error for a bad variable.
Backend makeSimBackend() {
    Backend backend;
    backend.kind = BackendKind::sim;
    backend.hardware = std::make_shared<SimHardware>(machine().state_);
    backend.capture = std::make_shared<SimCaptureSystem>(machine().state_);
    // Not owned: the simulated system lives as long as the process.
    backend.system = std::shared_ptr<system::SystemServices>(&simSystem(), [](system::SystemServices*) {});
    backend.screen = std::shared_ptr<screen::ScreenCaptureSystem>(&simScreen(), [](screen::ScreenCaptureSystem*) {});
    applyEnvironment(machine(), simSystem());
    return backend;
}

SimMachine& useSimulatedMachine() {
    selectBackend(BackendKind::sim);
    backend();
    return machine();
}

}  // namespace audrel::platform::sim
