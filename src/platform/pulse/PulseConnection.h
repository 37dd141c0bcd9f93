#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Cancellable.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/Subject.h"

struct pa_context;
struct pa_threaded_mainloop;

namespace audrel::platform::pulse {

// A source or sink as the server describes it. `name` is the server's name: the stable key of a device.
struct PulseDevice {
    std::string name;
    std::string description;
    std::uint32_t channels = 0;
    bool isMonitor = false;  // sources only: the monitor of a sink
};

// The server's devices and defaults at one moment, in the server's own order.
struct PulseServerState {
    std::string defaultSourceName;
    std::string defaultSinkName;
    std::vector<PulseDevice> sources;
    std::vector<PulseDevice> sinks;
};

// What the server reported, after comparison with what we saw last: only real changes become events.
struct PulseEvent {
    enum class Kind { defaultSourceChanged, defaultSinkChanged, sourceAdded, sourceRemoved, sinkAdded, sinkRemoved };
    Kind kind;
    std::string name;        // the device added or removed, or the new default ("" when there is none)
    bool isMonitor = false;  // for sourceAdded / sourceRemoved
};

// The one connection of this process to the audio server named by the environment (PULSE_SERVER, or the
// runtime folder), on a threaded main loop of our own. The connection is made on first need; when the
// server goes away it is dropped, and the next request connects again. Requests that wait for the server
// are bounded by a timeout and refuse to run on the server thread (where waiting would deadlock).
// Created once and never destroyed, so process exit never tears the loop down under a running stream.
class PulseConnection {
public:
    static PulseConnection& shared();
    static constexpr std::chrono::milliseconds requestTimeout{5000};

    // Fresh devices and defaults from the server; connects first when needed. Empty when no server answers.
    std::optional<PulseServerState> query();

    // Connects when needed so that server events flow; false when no server answers.
    bool ensureConnected();

    // Server events, in the order the server reported them, delivered on the connection's own serial queue.
    // Subscribing connects (when a server answers) so that events start to flow.
    [[nodiscard]] Cancellable subscribe(std::function<void(const PulseEvent&)> handler);

    // For the stream code: runs `work` with the loop locked and a connected context (connecting first,
    // bounded by `deadline`); `work` gets null when no server answers. Not on the server thread.
    void withContext(std::chrono::steady_clock::time_point deadline, const std::function<void(pa_context*)>& work);

    // Waits, with the loop locked by the caller (inside withContext), until `done` holds, the deadline
    // passes or the connection fails. Returns `done()`. The loop's callbacks run meanwhile.
    bool waitLocked(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
    // Wakes the waiters; for callbacks on the server thread, which hold the loop lock.
    void notifyLocked();

    bool isServerThread() const;
    pa_threaded_mainloop* loop() const;

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

private:
    PulseConnection();
    ~PulseConnection() = delete;  // lives until the process ends
    struct Impl;
    Impl* impl_;
};

// Locks the loop for the scope: for short calls into the client library, never around a wait on the server.
class PulseLoopLock {
public:
    explicit PulseLoopLock(pa_threaded_mainloop* loop);
    ~PulseLoopLock();
    PulseLoopLock(const PulseLoopLock&) = delete;
    PulseLoopLock& operator=(const PulseLoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace audrel::platform::pulse
