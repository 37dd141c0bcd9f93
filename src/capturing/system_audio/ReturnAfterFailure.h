#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/core/Executor.h"

namespace audrel {

// Starts a system-audio source again after its device or stream stopped on its own, in a task of its own
// under the source's lifecycle lock, unless it runs already, no longer waits to come back, or its owner
// stopped it since the return was decided (`decided` is its count of owner stops then).
template <class Source, class Start>
void startAgainUnlessStopped(std::weak_ptr<Source> weak, std::uint64_t decided, Start start) {
    platform::runTask([weak = std::move(weak), decided, start = std::move(start)] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lifecycle(self->lifecycleMutex);
        if (self->ownerStops.load() != decided || !self->awaitsReturn.load() || self->isRunning.load()) return;
        start(*self);
    });
}

}  // namespace audrel
