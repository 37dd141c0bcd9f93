#include <memory>

#include "platform/Platform.h"
#include "platform/pulse/PulseCapture.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseHardware.h"
#include "platform/pulse/PulseScreen.h"
#include "platform/pulse/PulseSystem.h"

namespace audrel::platform::pulse {

Backend makePulseBackend() {
    auto& connection = PulseConnection::shared();
    // Waits (bounded) for the server's devices so that the first reads see them. Without a server the
    // backend still comes up: it lists nothing, sessions fail to start with a runtime error, and later
    // requests connect once a server answers, as after losing one.
    (void)connection.ensureConnected();
    Backend backend;
    backend.kind = BackendKind::pulse;
    backend.hardware = std::make_shared<PulseHardware>(connection);
    backend.capture = std::make_shared<PulseCaptureSystem>(connection);
    backend.system = std::make_shared<PulseSystem>();
    backend.screen = std::make_shared<PulseScreen>(connection);
    return backend;
}

}  // namespace audrel::platform::pulse
