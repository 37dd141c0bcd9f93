/*
 * Picks one process-wide backend, pulse or sim, and builds it lazily on first request. A
 * mutex-guarded selection records an explicit choice and the backend once made. backend() prefers
 * the explicit choice, then AUDREL_PLATFORM, then pulse; once the backend exists its kind is
 * fixed, and selectBackend only accepts that same kind. Each area accessor goes through backend()
 * and throws when the backend left that area null.
 */
#include "platform/Platform.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/sim/SimMachine.h"

namespace audrel::platform {

namespace {

struct Selection {
    std::mutex mutex;
    std::optional<BackendKind> chosen;
    const Backend* made = nullptr;
};

// Allocated and never freed, so the selection and the backend it points to stay usable even while
// static objects are being destroyed.
Selection& selection() {
    static auto* s = new Selection();  // never destroyed, like the backend
    return *s;
}

BackendKind kindFromEnvironment() {
    const char* env = std::getenv("AUDREL_PLATFORM");
    // An unset or empty variable means pulse; an unknown name throws instead of quietly choosing a
    // backend.
    if (env == nullptr || *env == '\0') return BackendKind::pulse;
    if (auto kind = backendKind(env)) return *kind;
    throw std::runtime_error(std::string("AUDREL_PLATFORM names no platform backend: \"") + env +
                             "\" (use \"pulse\" or \"sim\")");
}

}  // namespace

std::string_view backendName(BackendKind kind) { return kind == BackendKind::pulse ? "pulse" : "sim"; }

std::optional<BackendKind> backendKind(std::string_view name) {
    if (name == "pulse") return BackendKind::pulse;
    if (name == "sim") return BackendKind::sim;
    return std::nullopt;
}

void selectBackend(BackendKind kind) {
    auto& s = selection();
    std::lock_guard lock(s.mutex);
    // Before the backend is made, the choice may change any number of times; afterwards only a
    // call with the same kind passes.
    if (s.made != nullptr && s.made->kind != kind)
        throw std::logic_error("the " + std::string(backendName(s.made->kind)) +
                               " platform backend is already in use; cannot switch to " + std::string(backendName(kind)));
    s.chosen = kind;
}

const Backend& backend() {
    auto& s = selection();
    std::lock_guard lock(s.mutex);
    if (s.made == nullptr) {
        const BackendKind kind = s.chosen ? *s.chosen : kindFromEnvironment();
        // If making the backend throws, made stays null and the lock is released, so a later call
        // tries again.
        auto* made = new Backend(kind == BackendKind::sim ? sim::makeSimBackend() : pulse::makePulseBackend());
        made->kind = kind;
        s.made = made;
    }
    return *s.made;
}

namespace {

// The backend's area `member`, or an error naming the backend and what it lacks.
template <class Area>
Area& area(std::shared_ptr<Area> Backend::*member, const char* what) {
    const auto& b = backend();
    // b.*member is the area's shared_ptr in the backend; e.g. a backend with screen left null
    // makes screenCapture() throw "the sim platform backend has no screen capture".
    if (!(b.*member))
        throw std::runtime_error("the " + std::string(backendName(b.kind)) + " platform backend has no " + what);
    return *(b.*member);
}

}  // namespace

hal::AudioHardware& hardware() { return area(&Backend::hardware, "audio hardware layer"); }
capture::CaptureSystem& captureSystem() { return area(&Backend::capture, "capture layer"); }
system::SystemServices& systemServices() { return area(&Backend::system, "system services"); }
screen::ScreenCaptureSystem& screenCapture() { return area(&Backend::screen, "screen capture"); }

}  // namespace audrel::platform
