#pragma once

#include <cstdint>
#include <memory>

#include "capturing/system_audio/SystemAudioCapture.h"

namespace audrel {

// The system-audio source for a start request: method 0 takes the process-tap source where the platform
// offers process taps; 1 and every other value (and 0 without process taps) the screen-capture source.
std::shared_ptr<SystemAudioCapture> makeSystemAudioCapture(std::int64_t method);

}  // namespace audrel
