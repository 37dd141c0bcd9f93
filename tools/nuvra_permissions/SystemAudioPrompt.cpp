/*
 * Drives the hardware layer through the steps that make the system ask for system-audio consent,
 * stopping at the first step that fails. runPromptSteps creates a tap and reads the default output
 * device and its UID. It then reads the tap's format, creates the aggregate device, checks that
 * format, and finally creates and drops an IO procedure. Read failures surface as dataReadError
 * from readAudioProperty, and triggerSystemAudioPrompt absorbs them.
 */
#include "SystemAudioPrompt.h"

#include <optional>

#include "platform/core/DispatchQueue.h"
#include "platform/core/Uuid.h"
#include "platform/media/AudioFormat.h"

namespace audrel::permissions {

namespace hal = platform::hal;
namespace media = platform::media;

namespace {

// Global scope on the main element, the address used for every property read here.
constexpr hal::PropertyAddress global(std::uint32_t selector) { return {selector, hal::scope::global, hal::kElementMain}; }

// The audio format of a tap's stream; none for a description that describes no stream at all.
std::optional<media::AudioFormat> audioFormat(const media::StreamDescription& description) {
    // !(sampleRate > 0) also rejects NaN. A zero format ID, a non-positive rate or zero channels
    // all mean no stream.
    if (description.formatID == 0 || !(description.sampleRate > 0) || description.channelCount == 0)
        return std::nullopt;
    return media::AudioFormat(description);
}

void runPromptSteps(hal::AudioHardware& hardware) {
    // An empty exclusion list means the tap covers every process.
    auto tap = hal::TapDescription::stereoGlobalTapExcluding({});
    tap.uuid = platform::makeUuidString();
    tap.muteBehavior = hal::TapMuteBehavior::unmuted;

    // Neither the tap nor the aggregate device is destroyed here: the backend ties both to this process,
    // which ends right after.
    hal::ObjectID tapID = hal::kUnknownObject;
    // Both the status and the returned ID must be valid; either failing ends the steps.
    if (hardware.createProcessTap(tap, tapID) != hal::status::noError || tapID == hal::kUnknownObject) return;

    // Read from the system object. A failed read throws, which ends the steps silently.
    const auto output = readAudioProperty<hal::ObjectID>(hardware, global(hal::selector::defaultSystemOutputDevice),
                                                         hal::kUnknownObject, hal::kSystemObject);
    hal::NullableText outputUID;
    try {
        // On a failed read outputUID keeps its default-constructed value.
        outputUID = readAudioProperty<std::string>(hardware, global(hal::selector::deviceUID), std::string(), output);
    } catch (const CoreAudioTapCaptureError&) {
        // No UID is no failure: the description then names a null device.
    }

    const std::string aggregateUID = platform::makeUuidString();
    hal::AggregateDeviceDescription aggregate;
    aggregate.name = "GlobalTap-" + aggregateUID;
    aggregate.uid = aggregateUID;
    aggregate.mainSubDevice = outputUID;
    aggregate.isPrivate = true;
    aggregate.isStacked = false;
    aggregate.tapAutoStart = true;
    aggregate.subDevices = {hal::AggregateSubDevice{outputUID}};
    aggregate.taps = {hal::AggregateSubTap{tap.uuid, true}};

    // An all-zero default so that a read that leaves it unchanged fails the format check at 342.
    media::StreamDescription zero;
    zero.formatID = 0;
    zero.sampleRate = 0;
    zero.channelCount = 0;
    const auto tapFormat = readAudioProperty<media::StreamDescription>(hardware, global(hal::selector::tapFormat), zero, tapID);

    hal::ObjectID aggregateID = hal::kUnknownObject;
    if (hardware.createAggregateDevice(aggregate, aggregateID) != hal::status::noError ||
        aggregateID == hal::kUnknownObject)
        return;

    // Checked only after the aggregate device exists, so that device is created even when the
    // format is unusable.
    if (!audioFormat(tapFormat)) return;

    hal::IOProcID proc = hal::kNoIOProc;
    // The callback does nothing and the device is never started; only the creation itself matters.
    const auto created = hardware.createIOProcID(
        aggregateID, platform::DispatchQueue::main(),
        [](const hal::AudioTimeStamp&, const media::AudioBufferList&, const hal::AudioTimeStamp&, media::AudioBufferList&,
           const hal::AudioTimeStamp&) {},
        proc);
    // Destroyed only when creation succeeded; the result of the destroy call is ignored.
    if (created == hal::status::noError && proc != hal::kNoIOProc) (void)hardware.destroyIOProcID(aggregateID, proc);
}

}  // namespace

void triggerSystemAudioPrompt(hal::AudioHardware& hardware) {
    try {
        // Only CoreAudioTapCaptureError is caught here; other exceptions reach
        // runPermissionsTool's handler.
        runPromptSteps(hardware);
    } catch (const CoreAudioTapCaptureError&) {
        // Every failure ends the request silently.
    }
}

}  // namespace audrel::permissions
