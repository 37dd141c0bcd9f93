#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/hal/AudioHardware.h"

namespace audrel {

// Follows the system's default input device. While monitoring, every change of the default input
// device is recorded (previous and current identifier and name) and then reported through
// onConfigurationChanged, on a utility-priority thread. Throws nothing, logs nothing. Thread-safe:
// notifications are handled one at a time and the fields may be read from any thread.
class CoreAudioInputMonitor {
public:
    CoreAudioInputMonitor();
    ~CoreAudioInputMonitor();
    CoreAudioInputMonitor(const CoreAudioInputMonitor&) = delete;
    CoreAudioInputMonitor& operator=(const CoreAudioInputMonitor&) = delete;

    std::function<void()> onConfigurationChanged() const;
    void setOnConfigurationChanged(std::function<void()> callback);
    platform::hal::ObjectID inputDeviceID() const;
    void setInputDeviceID(platform::hal::ObjectID id);
    platform::hal::ObjectID previousInputDeviceID() const;
    void setPreviousInputDeviceID(platform::hal::ObjectID id);
    std::optional<std::string> inputDeviceName() const;
    void setInputDeviceName(std::optional<std::string> name);
    std::optional<std::string> previousInputDeviceName() const;
    void setPreviousInputDeviceName(std::optional<std::string> name);

    // Records the current default input device (no callback), then listens for changes.
    void startMonitoring();
    // Stops listening; the recorded devices stay.
    void stopMonitoring();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace audrel
