#pragma once

#include "platform/system/SystemServices.h"

namespace audrel::platform::pulse {

// Every sink has a monitor source, so system audio can always be tapped; the desktop session has no
// screen-capture consent gate that an audio client could ask, so screen capture counts as allowed.
class PulseSystem final : public system::SystemServices {
public:
    bool processTapsAvailable() const override { return true; }
    bool screenCaptureAccessPreflight() const override { return true; }
    bool requestScreenCaptureAccess() override { return true; }
};

}  // namespace audrel::platform::pulse
