// Placeholder so the platform library links until the PulseAudio backend lands; that backend replaces
// this file.
#include <stdexcept>

#include "platform/Platform.h"

namespace audrel::platform::pulse {

Backend makePulseBackend() {
    throw std::runtime_error(
        "the pulse platform backend is not built yet; set AUDREL_PLATFORM=sim to use the simulated machine");
}

}  // namespace audrel::platform::pulse
