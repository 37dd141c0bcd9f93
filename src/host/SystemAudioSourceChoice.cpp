/*
 * Picks the system-audio source for a start request. It uses the process-tap capture only when the
 * method maps to CoreAudioTap and the platform reports process taps, and the screen-capture source
 * otherwise.
 */
#include "host/SystemAudioSourceChoice.h"

#include "audrel/MacSonvar.h"
#include "capturing/system_audio/CoreAudioTapCapture.h"
#include "capturing/system_audio/SCKAudioCapture.h"
#include "platform/Platform.h"

namespace audrel {

std::shared_ptr<SystemAudioCapture> makeSystemAudioCapture(std::int64_t method) {
    if (::systemAudioCaptureMethod(method) == ::SystemAudioCaptureMethod::CoreAudioTap &&
        platform::systemServices().processTapsAvailable())
        return std::make_shared<CoreAudioTapCapture>();
    return std::make_shared<SCKAudioCapture>();
}

}  // namespace audrel
