/*
 * Follows the system's default input device through a hardware property listener that
 * notifications reach on a utility-priority global queue. All mutable data lives in a shared State
 * that the listener holds only weakly, so a notification arriving after the monitor is gone finds
 * nothing and returns. Each change moves the recorded identifier and name into the previous
 * fields, stores the new pair, then runs the stored callback outside every lock. The accessors
 * copy fields under the `fields` mutex.
 */
#include "microphone_capture/CoreAudioInputMonitor.h"

#include <atomic>
#include <mutex>

#include "platform/Platform.h"

namespace audrel {

namespace hal = platform::hal;

struct CoreAudioInputMonitor::State {
    mutable std::mutex fields;  // the recorded devices and the callback; held only to copy them
    std::function<void()> onConfigurationChanged;
    hal::ObjectID inputDeviceID = 0;
    hal::ObjectID previousInputDeviceID = 0;
    std::optional<std::string> inputDeviceName;
    std::optional<std::string> previousInputDeviceName;

    // Used both to read the device and to add and remove the listener, so removal names the same
    // address that registration did.
    const hal::PropertyAddress inputDeviceAddress{hal::selector::defaultInputDevice, hal::scope::global,
                                                  hal::kElementMain};
    // Checked by the listener before any handling; set only after registration and cleared after
    // removal, so notifications outside that window are dropped.
    std::atomic<bool> isMonitoring{false};
    // Notifications arrive on a concurrent queue: one handler run (or start's read) at a time.
    std::mutex handling;
    std::mutex registration;  // guards the two fields below
    hal::PropertyListenerRef inputDeviceListenerBlock;
    bool registered = false;

    // Reads the default input device and its name; on success records both. Call with `handling` held.
    void updateInputDeviceID() {
        hal::ObjectID id = 0;
        // On a failed read nothing is recorded: the earlier identifier and name stay.
        if (hal::readObjectID(platform::hardware(), hal::kSystemObject, inputDeviceAddress, id) != hal::status::noError)
            return;
        // Read before taking `fields`, so readers never wait on a hardware call; a failed read
        // records the new identifier with no name.
        auto name = getDeviceName(id);
        std::lock_guard lock(fields);
        inputDeviceID = id;
        inputDeviceName = std::move(name);
    }

    static std::optional<std::string> getDeviceName(hal::ObjectID id) {
        std::string name;
        if (hal::readString(platform::hardware(), id, {hal::selector::name, hal::scope::global, hal::kElementMain},
                            name) != hal::status::noError)
            return std::nullopt;
        return name;
    }

    // Example: recorded 41, new default 57, so previous becomes 41 with its old name and current
    // becomes 57; a repeated notification for 57 finds no change and returns without a callback.
    void handleInputDeviceChanged() {
        std::function<void()> callback;
        {
            std::lock_guard running(handling);
            hal::ObjectID oldID;
            std::optional<std::string> oldName;
            {
                std::lock_guard lock(fields);
                oldID = inputDeviceID;
                oldName = inputDeviceName;
            }
            updateInputDeviceID();
            hal::ObjectID newID;
            {
                std::lock_guard lock(fields);
                // Also taken when the read failed, since the identifier then stays as it was.
                if (inputDeviceID == oldID) return;
                newID = inputDeviceID;
                previousInputDeviceID = oldID;
                previousInputDeviceName = std::move(oldName);
            }
            // Read again under `handling` and stored over the name updateInputDeviceID wrote; a
            // failure here leaves the current name empty.
            auto name = getDeviceName(newID);
            std::lock_guard lock(fields);
            inputDeviceName = std::move(name);
            // Copied under the lock but run after both locks are released, so a callback may call
            // the monitor's accessors or setters without deadlocking on the non-recursive mutexes.
            callback = onConfigurationChanged;
        }
        if (callback) callback();
    }
};

CoreAudioInputMonitor::CoreAudioInputMonitor() : state_(std::make_shared<State>()) {}

// Leaves any registration in place, as designed: it holds the state weakly and finds it gone.
CoreAudioInputMonitor::~CoreAudioInputMonitor() = default;

void CoreAudioInputMonitor::startMonitoring() {
    {
        std::lock_guard running(state_->handling);
        state_->updateInputDeviceID();
    }
    {
        std::lock_guard lock(state_->registration);
        // Made once and kept, so a later removal passes the very listener object that was added.
        if (!state_->inputDeviceListenerBlock) {
            std::weak_ptr<State> weak = state_;
            state_->inputDeviceListenerBlock = std::make_shared<const hal::PropertyListener>(
                [weak](std::span<const hal::PropertyAddress>) {
                    auto state = weak.lock();
                    if (!state || !state->isMonitoring.load()) return;
                    state->handleInputDeviceChanged();
                });
        }
        // One registration at a time, however often monitoring is started.
        if (!state_->registered) {
            // True only when adding succeeded; after a failure the next start tries again, while
            // monitoring is still marked on.
            state_->registered =
                platform::hardware().addPropertyListener(hal::kSystemObject, state_->inputDeviceAddress,
                                                         platform::DispatchQueue::global(platform::QoS::utility),
                                                         state_->inputDeviceListenerBlock) == hal::status::noError;
        }
    }
    // Set last, so a notification arriving while start runs is ignored rather than handled against
    // a half-recorded state.
    state_->isMonitoring.store(true);
}

void CoreAudioInputMonitor::stopMonitoring() {
    {
        std::lock_guard lock(state_->registration);
        if (state_->registered) {
            (void)platform::hardware().removePropertyListener(hal::kSystemObject, state_->inputDeviceAddress,
                                                              platform::DispatchQueue::global(platform::QoS::utility),
                                                              state_->inputDeviceListenerBlock);
            // Cleared whatever removal returned, so the next start registers afresh.
            state_->registered = false;
        }
    }
    state_->isMonitoring.store(false);
}

std::function<void()> CoreAudioInputMonitor::onConfigurationChanged() const {
    std::lock_guard lock(state_->fields);
    return state_->onConfigurationChanged;
}
void CoreAudioInputMonitor::setOnConfigurationChanged(std::function<void()> callback) {
    std::lock_guard lock(state_->fields);
    state_->onConfigurationChanged = std::move(callback);
}
hal::ObjectID CoreAudioInputMonitor::inputDeviceID() const {
    std::lock_guard lock(state_->fields);
    return state_->inputDeviceID;
}
void CoreAudioInputMonitor::setInputDeviceID(hal::ObjectID id) {
    std::lock_guard lock(state_->fields);
    state_->inputDeviceID = id;
}
hal::ObjectID CoreAudioInputMonitor::previousInputDeviceID() const {
    std::lock_guard lock(state_->fields);
    return state_->previousInputDeviceID;
}
void CoreAudioInputMonitor::setPreviousInputDeviceID(hal::ObjectID id) {
    std::lock_guard lock(state_->fields);
    state_->previousInputDeviceID = id;
}
std::optional<std::string> CoreAudioInputMonitor::inputDeviceName() const {
    std::lock_guard lock(state_->fields);
    return state_->inputDeviceName;
}
void CoreAudioInputMonitor::setInputDeviceName(std::optional<std::string> name) {
    std::lock_guard lock(state_->fields);
    state_->inputDeviceName = std::move(name);
}
std::optional<std::string> CoreAudioInputMonitor::previousInputDeviceName() const {
    std::lock_guard lock(state_->fields);
    return state_->previousInputDeviceName;
}
void CoreAudioInputMonitor::setPreviousInputDeviceName(std::optional<std::string> name) {
    std::lock_guard lock(state_->fields);
    state_->previousInputDeviceName = std::move(name);
}

}  // namespace audrel
