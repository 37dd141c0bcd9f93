#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/system/SystemServices.h"

namespace audrel::platform::sim {

// The simulated machine's system services: what the test sets is what callers are told.
// Defaults: process taps available, screen capture allowed, a request grants access.
class SimSystem final : public system::SystemServices {
public:
    bool processTapsAvailable() const override { return tapsAvailable_; }
    bool screenCaptureAccessPreflight() const override { return screenAccess_; }
    bool requestScreenCaptureAccess() override;

    void setProcessTapsAvailable(bool available) { tapsAvailable_ = available; }
    void setScreenCaptureAccess(bool allowed) { screenAccess_ = allowed; }
    // What a later request answers (and leaves as the access state).
    void setScreenCaptureRequestAnswer(bool grant) { requestAnswer_ = grant; }
    std::size_t screenCaptureRequestCount() const { return requests_; }
    void reset();

private:
    std::atomic<bool> tapsAvailable_{true};
    std::atomic<bool> screenAccess_{true};
    std::atomic<bool> requestAnswer_{true};
    std::atomic<std::size_t> requests_{0};
};

// The one simulated system of the process; SimMachine::reset() resets it too.
SimSystem& simSystem();

}  // namespace audrel::platform::sim
