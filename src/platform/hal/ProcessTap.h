#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/AudioBufferList.h"

namespace audrel::platform::hal {

using ObjectID = std::uint32_t;

// What a process tap leaves audible on the output device while it taps.
enum class TapMuteBehavior : std::uint8_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

// Which audio a process tap takes, and how. Built with one of the global-tap factories, then adjusted.
struct TapDescription {
    // `processes` are process objects; with `exclusive` they are the ones left out, otherwise the only
    // ones tapped.
    std::vector<ObjectID> processes;
    std::string uuid;  // upper-case, hyphenated 36-character text; identifies the tap inside an aggregate
    TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
    bool exclusive = false;
    bool mono = false;     // one channel
    bool mixdown = false;  // every channel of every process mixed into the tap's channels
    bool isPrivate = false;
    std::optional<std::uint32_t> stream;  // a stream of the output device, none: the whole device

    // Every process except `excluded`, mixed down to one channel (or to two): the global taps.
    static TapDescription monoGlobalTapExcluding(std::vector<ObjectID> excluded);
    static TapDescription stereoGlobalTapExcluding(std::vector<ObjectID> excluded);

    bool operator==(const TapDescription&) const = default;
};

// A text value of a description that may be present but null (a failed read of the value it names).
using NullableText = std::optional<std::string>;

// One tap inside an aggregate device, named by its description's UUID.
struct AggregateSubTap {
    std::string uid;
    bool driftCompensation = false;
    bool operator==(const AggregateSubTap&) const = default;
};

// One device inside an aggregate device, named by its 'uid '.
struct AggregateSubDevice {
    NullableText uid;
    bool operator==(const AggregateSubDevice&) const = default;
};

// An aggregate device to create: the entries the platform's dictionary would hold ("name", "uid",
// "master", "private", "stacked", "tapautostart", the sub-device list and "taps").
struct AggregateDeviceDescription {
    std::string name;
    std::string uid;
    std::optional<NullableText> mainSubDevice;  // absent: no "master" entry; a null text: the entry is null
    bool isPrivate = false;                     // visible to this process only
    bool isStacked = false;
    bool tapAutoStart = false;
    std::vector<AggregateSubDevice> subDevices;
    std::vector<AggregateSubTap> taps;
    bool operator==(const AggregateDeviceDescription&) const = default;
};

// When the samples of an IO cycle were (or will be) at the device.
struct AudioTimeStamp {
    double sampleTime = 0;
    std::uint64_t hostTime = 0;  // steady-clock nanoseconds
};

// An IO procedure registered on a device; 0 is none.
using IOProcID = std::uint64_t;
inline constexpr IOProcID kNoIOProc = 0;

// One IO cycle: current time, the input buffers (views, valid only during the call), input time, the
// output buffers (empty for a device without output), output time.
using IOBlock = std::function<void(const AudioTimeStamp& now, const media::AudioBufferList& input,
                                   const AudioTimeStamp& inputTime, media::AudioBufferList& output,
                                   const AudioTimeStamp& outputTime)>;

}  // namespace audrel::platform::hal
