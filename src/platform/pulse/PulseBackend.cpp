#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Platform.h"
#include "platform/pulse/PulseCapture.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseHardware.h"

namespace audrel::platform::pulse {

Backend makePulseBackend() {
    auto& connection = PulseConnection::shared();
    if (!connection.ensureConnected()) {
        const char* server = std::getenv("PULSE_SERVER");
        throw std::runtime_error(std::string("the pulse platform backend found no audio server (PulseAudio or "
                                             "pipewire-pulse) at ") +
                                 (server && *server ? server : "the default place") +
                                 "; start one, or set AUDREL_PLATFORM=sim for the simulated machine");
    }
    Backend backend;
    backend.kind = BackendKind::pulse;
    backend.hardware = std::make_shared<PulseHardware>(connection);
    backend.capture = std::make_shared<PulseCaptureSystem>(connection);
    return backend;
}

}  // namespace audrel::platform::pulse
