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
#include "platform/media/StreamDescription.h"

struct pa_context;
struct pa_threaded_mainloop;

namespace audrel::platform::pulse {

// A source or sink as the server describes it. `name` is the server's name: the stable key of a device.
struct PulseDevice {
    std::string name;
    std::string description;
    std::uint32_t channels = 0;
    bool isMonitor = false;  // sources only: the monitor of a sink
    std::uint32_t sampleRate = 0;
    std::optional<media::SampleType> sampleType;  // none: a sample format we do not read as it is
    std::string monitorSourceName;                // sinks only
};

// The server's devices and defaults, in the server's own order. Empty while no server is connected.
struct PulseServerState {
    std::string defaultSourceName;
    std::string defaultSinkName;
    std::vector<PulseDevice> sources;
    std::vector<PulseDevice> sinks;
};

// What the server reported, after comparison with what we saw last: only real changes become events.
struct PulseEvent {
    enum class Kind {
        defaultSourceChanged,
        defaultSinkChanged,
        sourceAdded,
        sourceRemoved,
        sinkAdded,
        sinkRemoved,
        serverReturned,  // the server that went away answers again; its devices are new to us
    };
    Kind kind;
    std::string name;        // the device added or removed, or the new default ("" when there is none)
    bool isMonitor = false;  // for sourceAdded / sourceRemoved
};

// The one connection of this process to the audio server named by the environment (PULSE_SERVER, or the
// runtime folder), on a threaded main loop of our own. It keeps a copy of the server's devices and
// defaults current from the server's change notices, so that reads never wait for the server.
//
// When the server goes away the copy empties and the connection is dropped; the next request connects
// again: requests wait for it, bounded by requestTimeout (reads by the shorter readConnectTimeout). Until
// then the connection also tries by itself every reconnectInterval, and once it is back it reports
// serverReturned, after what changed while it was away. Nothing that waits may run on the server thread (it would deadlock),
// so waiting calls made there fail at once. Created once and never destroyed, so process exit never
// tears the loop down under a running stream.
class PulseConnection {
public:
    static PulseConnection& shared();
    static constexpr std::chrono::milliseconds requestTimeout{5000};
    static constexpr std::chrono::milliseconds reconnectInterval{200};

    // The devices and defaults as last reported. While no server is connected it tries to connect,
    // waiting at most readConnectTimeout, and answers with the empty state when that fails.
    std::shared_ptr<const PulseServerState> state();
    static constexpr std::chrono::milliseconds readConnectTimeout{1000};

    // Connects when needed and waits until the copy of the server's state is filled; false when no
    // server answers in time.
    bool ensureConnected();

    // Changes of the server's devices and defaults, in the order the server reported them, delivered on
    // the connection's own serial queue after state() shows them. A (re)connection reports what changed
    // since the last connection, then serverReturned when the server had gone away; losing the server
    // reports nothing (the streams fail instead).
    [[nodiscard]] Cancellable subscribe(std::function<void(const PulseEvent&)> handler);
    // The serial queue of those deliveries: what the server thread reports through it stays in server order.
    DispatchQueue& eventQueue();

    // For the stream code: runs `work` with the loop locked and a connected context (connecting first,
    // bounded by `deadline`); `work` gets null when no server answers or on the server thread.
    void withContext(std::chrono::steady_clock::time_point deadline, const std::function<void(pa_context*)>& work);
    // Inside withContext: waits until `done` holds, the deadline passes or the connection fails; the loop
    // lock is released meanwhile. Returns `done()`.
    bool waitLocked(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
    // Wakes the waiters; for callbacks on the server thread, which hold the loop lock.
    void notifyLocked();
    // For the stream code, loop locked: `hook` runs on the server thread, loop locked, whenever the
    // connection ends (the server went away, or the connection is dropped), while its streams are still
    // ready and before the client library takes them down. A null hook removes the one of `key`.
    void setContextEndingHookLocked(const void* key, std::function<void()> hook);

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
