#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture/CaptureSystem.h"
#include "platform/hal/AudioHardware.h"
#include "platform/screen/ScreenCapture.h"
#include "platform/system/SystemServices.h"

namespace audrel::platform {

enum class BackendKind : std::uint8_t { pulse, sim };

std::string_view backendName(BackendKind kind);
// "pulse" or "sim"; nothing for any other text.
std::optional<BackendKind> backendKind(std::string_view name);

// One typed interface per platform area; the contract for implementing each sits above its class.
// A backend fills every area it supports; an area left null makes its accessor below throw.
struct Backend {
    BackendKind kind = BackendKind::sim;
    std::shared_ptr<hal::AudioHardware> hardware;
    std::shared_ptr<capture::CaptureSystem> capture;
    std::shared_ptr<system::SystemServices> system;
    std::shared_ptr<screen::ScreenCaptureSystem> screen;
};

// Chooses the backend before first use (tests pick sim this way). Choosing the kind already in use
// is fine; choosing another once the backend exists throws std::logic_error.
void selectBackend(BackendKind kind);

// The process's backend, made on first use from the selected kind, else AUDREL_PLATFORM
// ("pulse" | "sim"), else pulse. Never destroyed. Throws std::runtime_error when AUDREL_PLATFORM names
// no backend or the chosen backend cannot be made (the error says which and why).
const Backend& backend();
hal::AudioHardware& hardware();
capture::CaptureSystem& captureSystem();
system::SystemServices& systemServices();
screen::ScreenCaptureSystem& screenCapture();

namespace pulse {
// The real machine through the PulseAudio client library. Defined in src/platform/pulse/ by the pulse
// backend. Called once, by backend(). Comes up without a server too (no devices, sessions fail to
// start); later requests connect when a server answers. Throws std::runtime_error only when the client
// library itself cannot run.
Backend makePulseBackend();
}  // namespace pulse

}  // namespace audrel::platform
