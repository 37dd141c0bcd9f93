#include "capturing/system_audio/SystemAudioCapture.h"

namespace audrel {

// Out of line so that the type's run-time type information has one home.
SystemAudioCapture::~SystemAudioCapture() = default;

}  // namespace audrel
