#pragma once

namespace audrel::platform::system {

// ---------------------------------------------------------------------------------------------------
// Contract for a backend author.
//
// What the operating system offers and allows, as far as capture needs to know. Every call is cheap,
// synchronous, thread-safe and never throws.
//
// processTapsAvailable(): system audio can be captured through the hardware layer's process taps and
// aggregate devices (the road the process-tap source takes). False sends callers to the screen-capture
// road instead.
// screenCaptureAccessPreflight(): screen capture is allowed for this process; asks the user nothing.
// requestScreenCaptureAccess(): asks for screen-capture access where the platform has a consent gate
// (the answer may come only on a later run); returns whether access is allowed now.
// ---------------------------------------------------------------------------------------------------
class SystemServices {
public:
    virtual ~SystemServices() = default;

    virtual bool processTapsAvailable() const = 0;
    virtual bool screenCaptureAccessPreflight() const = 0;
    virtual bool requestScreenCaptureAccess() = 0;
};

}  // namespace audrel::platform::system
