#include "platform/sim/SimSystem.h"

namespace audrel::platform::sim {

bool SimSystem::requestScreenCaptureAccess() {
    ++requests_;
    screenAccess_ = requestAnswer_.load();
    return screenAccess_;
}

void SimSystem::reset() {
    tapsAvailable_ = true;
    screenAccess_ = true;
    requestAnswer_ = true;
    requests_ = 0;
}

SimSystem& simSystem() {
    static auto* instance = new SimSystem();  // lives as long as the process, like the machine
    return *instance;
}

}  // namespace audrel::platform::sim
