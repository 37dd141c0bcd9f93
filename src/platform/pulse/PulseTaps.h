#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/hal/AudioHardware.h"
#include "platform/pulse/PulseConnection.h"

namespace audrel::platform::pulse {

// Process taps on the audio server. A tap is the monitor of the sink that was the default when the tap
// was made, recorded in that sink's own sample format, rate and channels (its 'tfmt'; a mono or mixdown
// tap leaves the mixing to the reader, who converts anyway). An aggregate device over a tap records that
// monitor, by name and with DONT_MOVE, once an IO procedure on it is started: a later change of the
// default sink is the owner's to follow (by 'dOut'), and a monitor whose sink goes away ends in silence
// instead of being moved to the microphone. Each IO procedure has its own record stream, whose
// deliveries are handed to the procedure's queue; so is the news of that stream failing.
class PulseTaps {
public:
    PulseTaps(PulseConnection& connection, std::function<hal::ObjectID()> newObjectID);
    ~PulseTaps();
    PulseTaps(const PulseTaps&) = delete;
    PulseTaps& operator=(const PulseTaps&) = delete;

    // The value of a tap's or an aggregate device's property; none when `object` is neither.
    std::optional<hal::Status> value(hal::ObjectID object, const hal::PropertyAddress& address,
                                     hal::PropertyValue& out) const;

    hal::Status createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap);
    hal::Status destroyProcessTap(hal::ObjectID tap);
    hal::Status createAggregateDevice(const hal::AggregateDeviceDescription& description, hal::ObjectID& outDevice);
    hal::Status destroyAggregateDevice(hal::ObjectID device);
    hal::Status createIOProcID(hal::ObjectID device, DispatchQueue& queue, hal::IOBlock block, hal::IOProcID& outProc);
    hal::Status destroyIOProcID(hal::ObjectID device, hal::IOProcID proc);
    hal::Status deviceStart(hal::ObjectID device, hal::IOProcID proc);
    hal::Status deviceStop(hal::ObjectID device, hal::IOProcID proc);
    hal::Status setIOProcStoppedHandler(hal::ObjectID device, hal::IOProcID proc, hal::IOStoppedHandler handler);

    struct Tap;
    struct Aggregate;
    struct Proc;

private:
    std::shared_ptr<Proc> findProc(hal::ObjectID device, hal::IOProcID proc) const;

    PulseConnection& connection_;
    std::function<hal::ObjectID()> newObjectID_;
    mutable std::mutex mutex_;  // the tables only; never held across a call to the server
    std::vector<std::shared_ptr<Tap>> taps_;
    std::vector<std::shared_ptr<Aggregate>> aggregates_;
    hal::IOProcID nextProcID_ = 1;
};

}  // namespace audrel::platform::pulse
