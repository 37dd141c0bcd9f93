#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Cancellable.h"
#include "platform/hal/AudioHardware.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseTaps.h"

namespace audrel::platform::pulse {

// The hardware layer on the audio server: input devices are the sources that are not monitors, output
// devices are the sinks. Reads answer from the connection's copy of the server state; listeners on
// 'dIn ', 'dOut', 'sOut' (the default sink too) and 'dev#' fire when the server reports a change of
// what they read, and all four when a server that went away is back. Process taps and their aggregate
// devices are PulseTaps'.
class PulseHardware final : public hal::AudioHardware {
public:
    explicit PulseHardware(PulseConnection& connection);

    hal::Status propertyDataSize(hal::ObjectID object, const hal::PropertyAddress& address,
                                 std::uint32_t& outDataSize) const override;
    hal::Status propertyData(hal::ObjectID object, const hal::PropertyAddress& address, std::uint32_t& ioDataSize,
                             hal::PropertyValue& value) const override;
    hal::Status addPropertyListener(hal::ObjectID object, const hal::PropertyAddress& address, DispatchQueue& queue,
                                    hal::PropertyListenerRef listener) override;
    hal::Status removePropertyListener(hal::ObjectID object, const hal::PropertyAddress& address,
                                       DispatchQueue& queue, const hal::PropertyListenerRef& listener) override;

    hal::Status createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap) override;
    hal::Status destroyProcessTap(hal::ObjectID tap) override;
    hal::Status createAggregateDevice(const hal::AggregateDeviceDescription& description,
                                      hal::ObjectID& outDevice) override;
    hal::Status destroyAggregateDevice(hal::ObjectID device) override;
    hal::Status createIOProcID(hal::ObjectID device, DispatchQueue& queue, hal::IOBlock block,
                               hal::IOProcID& outProc) override;
    hal::Status destroyIOProcID(hal::ObjectID device, hal::IOProcID proc) override;
    hal::Status deviceStart(hal::ObjectID device, hal::IOProcID proc) override;
    hal::Status deviceStop(hal::ObjectID device, hal::IOProcID proc) override;
    hal::Status setIOProcStoppedHandler(hal::ObjectID device, hal::IOProcID proc, hal::IOStoppedHandler handler) override;

    // The identifier of an input (source) or output (sink) device by server name: the same one while the
    // server stays, never given to another device; after the server went away and came back, a new one.
    hal::ObjectID objectID(const std::string& name, bool input) const;
    // A fresh identifier, for an object that has no server name (a tap, an aggregate device).
    hal::ObjectID newObjectID() const;

private:
    struct Registration;
    hal::Status valueOf(hal::ObjectID object, const hal::PropertyAddress& address, hal::PropertyValue& out) const;
    void fire(hal::ObjectID object, std::uint32_t selector);

    PulseConnection& connection_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, hal::ObjectID> ids_;  // "in:" / "out:" + server name
    mutable hal::ObjectID nextID_ = 100;
    std::vector<std::shared_ptr<Registration>> registrations_;
    PulseTaps taps_;
    Cancellable serverEvents_;
};

}  // namespace audrel::platform::pulse
