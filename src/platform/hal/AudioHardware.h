#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/DispatchQueue.h"
#include "platform/hal/FourCharCode.h"
#include "platform/hal/ProcessTap.h"
#include "platform/media/StreamDescription.h"

namespace audrel::platform::hal {

// Objects of the audio hardware layer: the system object and the devices.
using ObjectID = std::uint32_t;
inline constexpr ObjectID kSystemObject = 1;
inline constexpr ObjectID kUnknownObject = 0;

// Status of every call; 0 is success. The codes below are the only failures callers tell apart.
using Status = std::int32_t;
namespace status {
inline constexpr Status noError = 0;
inline constexpr Status unknownProperty = static_cast<Status>(fourCharCode("who?"));
inline constexpr Status badObject = static_cast<Status>(fourCharCode("!obj"));
inline constexpr Status badPropertySize = static_cast<Status>(fourCharCode("!siz"));
inline constexpr Status illegalOperation = static_cast<Status>(fourCharCode("nope"));
inline constexpr Status unspecified = static_cast<Status>(fourCharCode("what"));
inline constexpr Status badDevice = static_cast<Status>(fourCharCode("!dev"));
inline constexpr Status parameterError = -50;
}  // namespace status

namespace selector {
// On the system object.
inline constexpr std::uint32_t devices = fourCharCode("dev#");              // list of ObjectID
inline constexpr std::uint32_t defaultInputDevice = fourCharCode("dIn ");   // ObjectID, 0 = none
inline constexpr std::uint32_t defaultOutputDevice = fourCharCode("dOut");  // ObjectID, 0 = none
inline constexpr std::uint32_t defaultSystemOutputDevice = fourCharCode("sOut");  // ObjectID, 0 = none
// On any object / on a device.
inline constexpr std::uint32_t name = fourCharCode("lnam");                 // string
inline constexpr std::uint32_t deviceUID = fourCharCode("uid ");            // string
inline constexpr std::uint32_t streamConfiguration = fourCharCode("slay");  // StreamConfiguration, per scope
// On a process tap.
inline constexpr std::uint32_t tapFormat = fourCharCode("tfmt");  // media::StreamDescription
}  // namespace selector

namespace scope {
inline constexpr std::uint32_t global = fourCharCode("glob");
inline constexpr std::uint32_t input = fourCharCode("inpt");
inline constexpr std::uint32_t output = fourCharCode("outp");
}  // namespace scope

inline constexpr std::uint32_t kElementMain = 0;

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = scope::global;
    std::uint32_t element = kElementMain;
    bool operator==(const PropertyAddress&) const = default;
};

// The buffers of a device's streams in one scope: the channel count of each buffer, in order.
struct StreamConfiguration {
    std::vector<std::uint32_t> channelsPerBuffer;
    std::uint32_t totalChannels() const {
        std::uint32_t n = 0;
        for (auto c : channelsPerBuffer) n += c;
        return n;
    }
    bool operator==(const StreamConfiguration&) const = default;
};

// Byte sizes reported by size queries, so that callers may size their reads as the layer expects.
inline constexpr std::uint32_t kObjectIDSize = 4;
inline constexpr std::uint32_t kStringSize = 8;  // one string reference
inline constexpr std::uint32_t streamConfigurationSize(std::size_t buffers) {
    return static_cast<std::uint32_t>(8 + 16 * buffers);  // list header, then one record per buffer
}

// A property's value. Which alternative a property holds is fixed by its selector (see above);
// media::StreamDescription is there for stream-format properties of other areas.
using PropertyValue = std::variant<std::monostate, std::uint32_t, std::vector<ObjectID>, std::string,
                                   StreamConfiguration, media::StreamDescription>;

// Called with the addresses that changed (at least one). The shared pointer's identity is the listener's
// identity: removal must pass the very pointer that was added.
using PropertyListener = std::function<void(std::span<const PropertyAddress>)>;
using PropertyListenerRef = std::shared_ptr<const PropertyListener>;

// Called when a started IO procedure stops on its own; the text names the cause.
using IOStoppedHandler = std::function<void(const std::string& cause)>;

// ---------------------------------------------------------------------------------------------------
// Contract for a backend author.
//
// Objects. Object 1 is the system object; devices have other non-zero identifiers that stay unique for
// the process's life (never reuse the identifier of a device that went away while a caller may still
// hold it). The system object holds 'dev#' (every device in the layer's order), 'dIn ' and 'dOut' (the
// default input and output device, 0 when there is none); a device holds 'lnam' (its human name),
// 'uid ' (a stable text identifier; for input devices it equals the capture layer's uniqueID of the
// same device) and 'slay' in scope 'inpt' and 'outp' (channels per stream buffer; an output-only
// device has an empty input configuration, not a failure). Scope of the other properties: 'glob'.
//
// Reads. propertyDataSize() reports the value's size in bytes: 4 per ObjectID (so 'dev#' is 4 × count),
// kStringSize for strings, streamConfigurationSize(buffers) for 'slay', sizeof(StreamDescription) for
// formats. propertyData() takes the caller's buffer size in ioDataSize: smaller than the value needs
// → badPropertySize, except that a 'dev#' read returns as many whole identifiers as fit; on success it
// sets ioDataSize to the bytes the value takes and `value` to the alternative named above. An unknown
// object → badObject; a property the object does not have → unknownProperty. Reads are synchronous,
// may be called from any thread at any time (concurrently too) and must not block on a queue the
// caller might be running on (main queue included): answer from a cache the backend keeps current.
//
// Listeners. addPropertyListener() registers `listener` for one address of one object. Whenever that
// property's value changes, the backend calls `queue.async(...)` and runs the listener there with the
// changed addresses; it never calls a listener on its own thread or under its own locks. A value
// that changes and changes back before the backend notices need not notify. removePropertyListener()
// takes the same object, address, queue and listener pointer; after it returns no new call of that
// registration starts (calls already queued are skipped). Adding the same listener twice makes two
// registrations; a removal drops one. Removing what is not registered → illegalOperation. The backend
// holds the listener (and whatever it captures) until removal; `queue` must outlive the registration.
// A listener may add or remove registrations, and read properties, from inside its call.
//
// 'sOut' is the device that plays the system's own sounds; a backend without such a notion answers
// with the default output device. Both fire their listeners on a change as above.
//
// Process taps, aggregate devices and IO procedures. A backend that has none answers every one of these
// calls with illegalOperation (the defaults below), and SystemServices::processTapsAvailable() is false.
//
// createProcessTap() makes a tap of what the default output device plays, as `description` asks, and
// sets `outTap` to a new object identifier (unique for the process's life, like a device's). The tap
// holds 'tfmt': the stream format in which its samples arrive (the backend's choice; callers convert).
// A description without a UUID → parameterError. destroyProcessTap() ends it; an identifier that is no
// live tap → badObject.
//
// createAggregateDevice() makes a device that wraps the taps its description names (by tap UUID) and
// sets `outDevice` to its identifier. The device holds 'lnam' (the description's name) and 'uid ' (its
// uid); a private device is not listed in 'dev#'. A description without a name or uid → parameterError;
// a sub-tap UUID that names no live tap → badObject. destroyAggregateDevice() ends it, and with it
// every IO procedure still on it; an identifier that is no live aggregate device → badObject.
//
// createIOProcID() registers `block` on a device and sets `outProc` to a non-zero identifier. Once the
// device is started for that procedure, the backend calls `queue.async(...)` for every IO cycle and runs
// the block there, one cycle at a time in cycle order, never on its own thread or under its own locks.
// The input list views memory the backend owns for the duration of the call only. An unknown device →
// badObject, an empty block → parameterError. deviceStart() starts the device's IO for one procedure
// (starting it twice is fine); a device that cannot run → badDevice (or what the platform reports).
// deviceStop() stops it: after it returns no new cycle is queued, but cycles already queued may still
// run, so a block checks its owner's own state. destroyIOProcID() stops and forgets the procedure;
// the block (and what it captures) is released once queued cycles have run. An unknown device or
// procedure → badObject. These calls may block briefly for the server (never on the caller's queue);
// call them from a background thread, not from the main queue or an IO queue.
//
// setIOProcStoppedHandler() names what a started procedure's device tells when its IO stops on its own
// (the server went away, the tapped output was removed, the stream failed): the backend then queues no
// further cycle and calls `handler` once, on the procedure's queue after the cycles already queued, with
// a text that names the cause. The handler stays set across stops and starts of the procedure; a call
// may already be queued when a stop returns, so the handler checks its owner's own state, as a block
// does. An unknown device or procedure → badObject.
// ---------------------------------------------------------------------------------------------------
class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    virtual Status propertyDataSize(ObjectID object, const PropertyAddress& address,
                                    std::uint32_t& outDataSize) const = 0;
    virtual Status propertyData(ObjectID object, const PropertyAddress& address, std::uint32_t& ioDataSize,
                                PropertyValue& value) const = 0;

    virtual Status addPropertyListener(ObjectID object, const PropertyAddress& address, DispatchQueue& queue,
                                       PropertyListenerRef listener) = 0;
    virtual Status removePropertyListener(ObjectID object, const PropertyAddress& address, DispatchQueue& queue,
                                          const PropertyListenerRef& listener) = 0;

    virtual Status createProcessTap(const TapDescription& description, ObjectID& outTap);
    virtual Status destroyProcessTap(ObjectID tap);
    virtual Status createAggregateDevice(const AggregateDeviceDescription& description, ObjectID& outDevice);
    virtual Status destroyAggregateDevice(ObjectID device);
    virtual Status createIOProcID(ObjectID device, DispatchQueue& queue, IOBlock block, IOProcID& outProc);
    virtual Status destroyIOProcID(ObjectID device, IOProcID proc);
    virtual Status deviceStart(ObjectID device, IOProcID proc);
    virtual Status deviceStop(ObjectID device, IOProcID proc);
    virtual Status setIOProcStoppedHandler(ObjectID device, IOProcID proc, IOStoppedHandler handler);
};

// For backends: the size that propertyDataSize() reports for a value, and the answer of propertyData()
// for a found value and the caller's buffer size (the sizing rules of the contract above).
std::uint32_t valueSize(const PropertyValue& value);
Status answerRead(PropertyValue found, std::uint32_t& ioDataSize, PropertyValue& value);

// Typed reads for the common cases: the given size, no size query first. On failure `out` is unchanged.
Status readObjectID(const AudioHardware& hardware, ObjectID object, const PropertyAddress& address, ObjectID& out);
Status readString(const AudioHardware& hardware, ObjectID object, const PropertyAddress& address, std::string& out);

}  // namespace audrel::platform::hal
