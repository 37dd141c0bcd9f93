#include "SystemAudioPrompt.h"

namespace audrel::permissions {

void triggerSystemAudioPrompt(platform::hal::AudioHardware& hardware) { (void)hardware; }

}  // namespace audrel::permissions
