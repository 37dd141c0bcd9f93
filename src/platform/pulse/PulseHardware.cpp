/*
 * Presents the audio server's non-monitor sources as input devices and its sinks as output devices
 * behind the hal property interface, giving each a numeric object ID keyed by its server name.
 * Each property read asks the tap manager first, then builds the device list afresh from the
 * connection's state() snapshot. Server events arrive on the connection's event queue and become
 * property-change notices, which fire enqueues on each matching listener's own queue. Process
 * taps, aggregate devices and IO procs go to taps_, which draws its IDs from the same counter as
 * the devices.
 */
#include "platform/pulse/PulseHardware.h"

#include <algorithm>
#include <atomic>

namespace audrel::platform::pulse {

// One added listener, shared by the list and by every delivery queued for it; alive, cleared on
// removal, lets deliveries already queued return without calling the listener.
struct PulseHardware::Registration {
    hal::ObjectID object;
    hal::PropertyAddress address;
    DispatchQueue* queue;
    hal::PropertyListenerRef listener;
    std::atomic<bool> alive{true};
};

namespace {

// One device of the layer: a source that is not a monitor (input) or a sink (output).
struct Entry {
    hal::ObjectID id;
    const PulseDevice* device;
    bool input;
};

}  // namespace

// taps_ gets newObjectID, so its objects share nextID_ with the devices and no ID is handed out
// twice.
PulseHardware::PulseHardware(PulseConnection& connection)
    : connection_(connection), taps_(connection, [this] { return newObjectID(); }) {
    serverEvents_ = connection_.subscribe([this](const PulseEvent& event) {
        switch (event.kind) {
            case PulseEvent::Kind::defaultSourceChanged:
                fire(hal::kSystemObject, hal::selector::defaultInputDevice);
                break;
            case PulseEvent::Kind::defaultSinkChanged:
                fire(hal::kSystemObject, hal::selector::defaultOutputDevice);
                fire(hal::kSystemObject, hal::selector::defaultSystemOutputDevice);
                break;
            case PulseEvent::Kind::sourceAdded:
            case PulseEvent::Kind::sourceRemoved:
                // Monitors are no devices here, so their coming and going changes no property.
                if (!event.isMonitor) fire(hal::kSystemObject, hal::selector::devices);
                break;
            case PulseEvent::Kind::sinkAdded:
            case PulseEvent::Kind::sinkRemoved: fire(hal::kSystemObject, hal::selector::devices); break;
            case PulseEvent::Kind::serverReturned:
                // Every device went away with the server and is back as a new object, as after being
                // unplugged and plugged in again: the owners restart as after a change of the defaults.
                {
                    // With the names dropped, objectID hands out fresh numbers on the next read
                    // while nextID_ keeps counting, so returned devices never reuse IDs listeners
                    // saw before.
                    std::lock_guard lock(mutex_);
                    ids_.clear();
                }
                fire(hal::kSystemObject, hal::selector::devices);
                fire(hal::kSystemObject, hal::selector::defaultInputDevice);
                fire(hal::kSystemObject, hal::selector::defaultOutputDevice);
                fire(hal::kSystemObject, hal::selector::defaultSystemOutputDevice);
                break;
        }
    });
}

// The key carries the direction, so a source and a sink of the same name get separate IDs. nextID_
// moves on only when the key is new: with nextID_ at 7, the first call for "in:mic" returns 7 and
// leaves 8, later calls return 7 again.
hal::ObjectID PulseHardware::objectID(const std::string& name, bool input) const {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = ids_.try_emplace((input ? "in:" : "out:") + name, nextID_);
    if (inserted) ++nextID_;
    return it->second;
}

hal::ObjectID PulseHardware::newObjectID() const {
    std::lock_guard lock(mutex_);
    return nextID_++;
}

hal::Status PulseHardware::valueOf(hal::ObjectID object, const hal::PropertyAddress& address,
                                   hal::PropertyValue& out) const {
    // Taps first: their format is read on every IO cycle and needs nothing from the server.
    if (auto status = taps_.value(object, address, out)) return *status;
    // entries points into this snapshot's vectors, so it must stay held while they are used; one
    // call reads one snapshot even if the server changes meanwhile.
    const auto state = connection_.state();
    std::vector<Entry> entries;
    // Walking the devices assigns each an ID on first sight; sources come before sinks, each in
    // server order, which is the order of the devices list.
    for (const auto& source : state->sources)
        if (!source.isMonitor) entries.push_back({objectID(source.name, true), &source, true});
    for (const auto& sink : state->sinks) entries.push_back({objectID(sink.name, false), &sink, false});
    auto idOf = [&](const std::string& name, bool input) {
        for (const auto& e : entries)
            if (e.input == input && e.device->name == name) return e.id;
        return hal::kUnknownObject;  // none, or a monitor (which is no device here)
    };

    if (object == hal::kSystemObject) {
        switch (address.selector) {
            case hal::selector::devices: {
                std::vector<hal::ObjectID> ids;
                for (const auto& e : entries) ids.push_back(e.id);
                out = std::move(ids);
                return hal::status::noError;
            }
            // A missing default still answers noError, with kUnknownObject.
            case hal::selector::defaultInputDevice: out = idOf(state->defaultSourceName, true); return hal::status::noError;
            case hal::selector::defaultOutputDevice:
            case hal::selector::defaultSystemOutputDevice:
                out = idOf(state->defaultSinkName, false);
                return hal::status::noError;
            default: return hal::status::unknownProperty;
        }
    }
    // Any other object must be a current device; an ID from before the server returned, or of a
    // removed device, gives badObject.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == object; });
    if (it == entries.end()) return hal::status::badObject;
    switch (address.selector) {
        case hal::selector::name: out = it->device->description; return hal::status::noError;
        case hal::selector::deviceUID: out = it->device->name; return hal::status::noError;
        case hal::selector::streamConfiguration: {
            // One interleaved buffer in the device's direction, none in the other.
            hal::StreamConfiguration config;
            // A 2-channel input device in input scope reads {2}; in output scope its config stays
            // empty. Scopes other than input and output are not answered.
            if (address.scope == hal::scope::input) {
                if (it->input) config.channelsPerBuffer = {it->device->channels};
            } else if (address.scope == hal::scope::output) {
                if (!it->input) config.channelsPerBuffer = {it->device->channels};
            } else {
                return hal::status::unknownProperty;
            }
            out = std::move(config);
            return hal::status::noError;
        }
        default: return hal::status::unknownProperty;
    }
}

hal::Status PulseHardware::propertyDataSize(hal::ObjectID object, const hal::PropertyAddress& address,
                                            std::uint32_t& outDataSize) const {
    hal::PropertyValue value;
    const hal::Status status = valueOf(object, address, value);
    // outDataSize is written only on success, and from a value computed for this call alone, so a
    // later propertyData may see a different state.
    if (status == hal::status::noError) outDataSize = hal::valueSize(value);
    return status;
}

hal::Status PulseHardware::propertyData(hal::ObjectID object, const hal::PropertyAddress& address,
                                        std::uint32_t& ioDataSize, hal::PropertyValue& value) const {
    hal::PropertyValue found;
    const hal::Status status = valueOf(object, address, found);
    if (status != hal::status::noError) return status;
    return hal::answerRead(std::move(found), ioDataSize, value);
}

hal::Status PulseHardware::addPropertyListener(hal::ObjectID object, const hal::PropertyAddress& address,
                                               DispatchQueue& queue, hal::PropertyListenerRef listener) {
    if (!listener) return hal::status::parameterError;
    // valueOf runs before mutex_ is taken here, since objectID inside it takes mutex_ too.
    // deviceUID only probes existence: any failure other than badObject still registers.
    if (object != hal::kSystemObject) {
        hal::PropertyValue ignored;
        if (valueOf(object, {hal::selector::deviceUID}, ignored) == hal::status::badObject) return hal::status::badObject;
    }
    // Duplicates are not checked: the same listener added twice is registered twice, and each
    // removal takes out one.
    auto reg = std::make_shared<Registration>();
    reg->object = object;
    reg->address = address;
    reg->queue = &queue;
    reg->listener = std::move(listener);
    std::lock_guard lock(mutex_);
    registrations_.push_back(std::move(reg));
    return hal::status::noError;
}

hal::Status PulseHardware::removePropertyListener(hal::ObjectID object, const hal::PropertyAddress& address,
                                                  DispatchQueue& queue, const hal::PropertyListenerRef& listener) {
    std::shared_ptr<Registration> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& r) {
            return r->object == object && r->address == address && r->queue == &queue && r->listener == listener;
        });
        // No match on all of object, address, queue and listener, as on a second removal, answers
        // illegalOperation.
        if (it == registrations_.end()) return hal::status::illegalOperation;
        (*it)->alive.store(false);
        removed = std::move(*it);
        registrations_.erase(it);
    }
    return hal::status::noError;  // the listener (and what it captures) is released outside the lock
}

void PulseHardware::fire(hal::ObjectID object, std::uint32_t selector) {
    std::lock_guard lock(mutex_);
    for (const auto& reg : registrations_) {
        // Only object and selector are compared, so a listener is notified whatever scope or
        // element it registered with.
        if (reg->object != object || reg->address.selector != selector) continue;
        // Only enqueued here: the listener runs on its own queue, outside our lock.
        reg->queue->async([reg] {
            if (!reg->alive.load()) return;
            const hal::PropertyAddress changed = reg->address;
            (*reg->listener)(std::span<const hal::PropertyAddress>(&changed, 1));
        });
    }
}

}  // namespace audrel::platform::pulse

namespace audrel::platform::pulse {

// These only forward to taps_, whose answers to property reads also come first in valueOf.
hal::Status PulseHardware::createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap) {
    return taps_.createProcessTap(description, outTap);
}
hal::Status PulseHardware::destroyProcessTap(hal::ObjectID tap) { return taps_.destroyProcessTap(tap); }
hal::Status PulseHardware::createAggregateDevice(const hal::AggregateDeviceDescription& description,
                                                 hal::ObjectID& outDevice) {
    return taps_.createAggregateDevice(description, outDevice);
}
hal::Status PulseHardware::destroyAggregateDevice(hal::ObjectID device) { return taps_.destroyAggregateDevice(device); }
hal::Status PulseHardware::createIOProcID(hal::ObjectID device, DispatchQueue& queue, hal::IOBlock block,
                                          hal::IOProcID& outProc) {
    return taps_.createIOProcID(device, queue, std::move(block), outProc);
}
hal::Status PulseHardware::destroyIOProcID(hal::ObjectID device, hal::IOProcID proc) {
    return taps_.destroyIOProcID(device, proc);
}
hal::Status PulseHardware::deviceStart(hal::ObjectID device, hal::IOProcID proc) { return taps_.deviceStart(device, proc); }
hal::Status PulseHardware::deviceStop(hal::ObjectID device, hal::IOProcID proc) { return taps_.deviceStop(device, proc); }
hal::Status PulseHardware::setIOProcStoppedHandler(hal::ObjectID device, hal::IOProcID proc,
                                                   hal::IOStoppedHandler handler) {
    return taps_.setIOProcStoppedHandler(device, proc, std::move(handler));
}

}  // namespace audrel::platform::pulse
