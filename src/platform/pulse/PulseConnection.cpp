#include "platform/pulse/PulseConnection.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <map>
#include <stdexcept>
#include <utility>

namespace audrel::platform::pulse {

namespace {

// Lets a standard condition variable release and retake the loop lock while it waits.
struct LoopLockable {
    pa_threaded_mainloop* loop;
    void lock() { pa_threaded_mainloop_lock(loop); }
    void unlock() { pa_threaded_mainloop_unlock(loop); }
};

using Clock = std::chrono::steady_clock;

bool isMonitor(const pa_source_info* i) { return i->monitor_of_sink != PA_INVALID_INDEX; }
bool isMonitor(const pa_sink_info*) { return false; }

template <class Info>
PulseDevice deviceOf(const Info* i) {
    return PulseDevice{i->name, i->description ? i->description : i->name, i->sample_spec.channels, isMonitor(i)};
}

void release(pa_operation* op) {
    if (op) pa_operation_unref(op);
}

// The sources or the sinks of the server as we last saw them, turning the server's notices (which give only
// an index) into named additions and removals.
class DeviceTable {
public:
    DeviceTable(PulseEvent::Kind added, PulseEvent::Kind removed) : added_(added), removed_(removed) {}
    using Emit = std::function<void(PulseEvent)>;

    // A new connection starts with an empty table, filled by its first listing.
    void reset() { byIndex_.clear(); }
    void listed(const PulseDevice& device, std::uint32_t index) { byIndex_[index] = device; }

    // After a (re)connection's listing: report what changed while we were away.
    void listingEnded(const Emit& emit) {
        std::map<std::string, bool> now;
        for (const auto& [index, device] : byIndex_) now.emplace(device.name, device.isMonitor);
        if (seen_) {
            for (const auto& [name, monitor] : known_)
                if (!now.count(name)) emit({removed_, name, monitor});
            for (const auto& [name, monitor] : now)
                if (!known_.count(name)) emit({added_, name, monitor});
        }
        known_ = std::move(now);
        seen_ = true;
    }

    // A device the first listing already had is not announced twice.
    void added(const PulseDevice& device, std::uint32_t index, const Emit& emit) {
        if (!byIndex_.emplace(index, device).second) return;
        known_[device.name] = device.isMonitor;
        emit({added_, device.name, device.isMonitor});
    }

    // A removed device can no longer be asked for its name: it comes from our own record.
    void removed(std::uint32_t index, const Emit& emit) {
        auto it = byIndex_.find(index);
        if (it == byIndex_.end()) return;
        PulseEvent event{removed_, it->second.name, it->second.isMonitor};
        known_.erase(it->second.name);
        byIndex_.erase(it);
        emit(std::move(event));
    }

private:
    PulseEvent::Kind added_, removed_;
    std::map<std::uint32_t, PulseDevice> byIndex_;
    std::map<std::string, bool> known_;  // name → is monitor, kept across reconnections
    bool seen_ = false;
};

}  // namespace

struct PulseConnection::Impl {
    pa_threaded_mainloop* loop = nullptr;
    std::condition_variable_any wake;

    // Everything below is guarded by the loop lock (the server thread holds it while running callbacks).
    pa_context* context = nullptr;
    bool contextFailed = false;
    std::uint64_t generation = 0;

    // What the server reported last, to turn its notices into real changes.
    DeviceTable sources{PulseEvent::Kind::sourceAdded, PulseEvent::Kind::sourceRemoved};
    DeviceTable sinks{PulseEvent::Kind::sinkAdded, PulseEvent::Kind::sinkRemoved};
    std::optional<std::string> lastDefaultSource;
    std::optional<std::string> lastDefaultSink;

    std::shared_ptr<DispatchQueue> eventQueue = DispatchQueue::makeSerial("audrel.pulse.events");
    PassthroughSubject<PulseEvent> events;

    // Subscribers never run on the server thread: they may call back into the connection.
    const DeviceTable::Emit emit = [this](PulseEvent event) {
        eventQueue->async([this, event = std::move(event)] { events.send(event); });
    };

    static bool alive(pa_context* c) { return c && PA_CONTEXT_IS_GOOD(pa_context_get_state(c)); }

    void dropContext() {
        if (!context) return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    bool waitLocked(Clock::time_point deadline, const std::function<bool()>& done) {
        const auto gen = generation;
        LoopLockable lockable{loop};
        wake.wait_until(lockable, deadline, [&] { return done() || generation != gen || contextFailed; });
        return done();
    }

    bool connectLocked(Clock::time_point deadline) {
        if (context && !contextFailed) {
            if (pa_context_get_state(context) == PA_CONTEXT_READY) return true;
            if (alive(context)) {
                waitLocked(deadline, [this] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
                if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
            }
        }
        dropContext();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "audrel");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "audrel", props);
        pa_proplist_free(props);
        if (!context) return false;
        ++generation;
        contextFailed = false;
        sources.reset();
        sinks.reset();
        pa_context_set_state_callback(context, &Impl::onContextState, this);
        // Requests must answer now, so no waiting for a daemon and no daemon of our own.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            dropContext();
            return false;
        }
        const bool ready =
            waitLocked(deadline, [this] { return context && pa_context_get_state(context) == PA_CONTEXT_READY; });
        if (!ready) {
            dropContext();
            contextFailed = true;
            return false;
        }
        return true;
    }

    // --- server thread ---

    static void onContextState(pa_context* c, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context) return;
        const auto state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY) {
            pa_context_set_subscribe_callback(c, &Impl::onServerNotice, self);
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                  PA_SUBSCRIPTION_MASK_SOURCE |
                                                                  PA_SUBSCRIPTION_MASK_SINK);
            release(pa_context_subscribe(c, mask, nullptr, nullptr));
            // Subscribe first, then list: a device added in between shows up in both and is counted once.
            release(pa_context_get_source_info_list(c, &onListed<pa_source_info, &Impl::sources>, self));
            release(pa_context_get_sink_info_list(c, &onListed<pa_sink_info, &Impl::sinks>, self));
            release(pa_context_get_server_info(c, &Impl::onServerInfo, self));
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            self->contextFailed = true;
        }
        self->wake.notify_all();
    }

    template <class Info, DeviceTable Impl::*table>
    static void onListed(pa_context* c, const Info* i, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context) return;
        if (eol == 0 && i) {
            (self->*table).listed(deviceOf(i), i->index);
        } else if (eol > 0) {
            (self->*table).listingEnded(self->emit);
        }
    }

    template <class Info, DeviceTable Impl::*table>
    static void onAdded(pa_context* c, const Info* i, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context || eol != 0 || !i) return;
        (self->*table).added(deviceOf(i), i->index, self->emit);
    }

    static void onServerInfo(pa_context* c, const pa_server_info* i, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context || !i) return;
        const std::string source = i->default_source_name ? i->default_source_name : "";
        const std::string sink = i->default_sink_name ? i->default_sink_name : "";
        if (self->lastDefaultSource && *self->lastDefaultSource != source)
            self->emit({PulseEvent::Kind::defaultSourceChanged, source, false});
        if (self->lastDefaultSink && *self->lastDefaultSink != sink)
            self->emit({PulseEvent::Kind::defaultSinkChanged, sink, false});
        self->lastDefaultSource = source;
        self->lastDefaultSink = sink;
    }

    static void onServerNotice(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context) return;
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            // The notice does not say what changed; the defaults are compared with the last seen ones.
            release(pa_context_get_server_info(c, &Impl::onServerInfo, self));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            if (type == PA_SUBSCRIPTION_EVENT_NEW) {
                release(pa_context_get_source_info_by_index(c, index, &onAdded<pa_source_info, &Impl::sources>, self));
            } else if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->sources.removed(index, self->emit);
            }
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (type == PA_SUBSCRIPTION_EVENT_NEW) {
                release(pa_context_get_sink_info_by_index(c, index, &onAdded<pa_sink_info, &Impl::sinks>, self));
            } else if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->sinks.removed(index, self->emit);
            }
        }
    }
};

PulseConnection& PulseConnection::shared() {
    static PulseConnection* instance = new PulseConnection();
    return *instance;
}

PulseConnection::PulseConnection() : impl_(new Impl) {
    impl_->loop = pa_threaded_mainloop_new();
    if (!impl_->loop) throw std::runtime_error("cannot create the audio server client loop");
    pa_threaded_mainloop_set_name(impl_->loop, "audrel-pulse");
    if (pa_threaded_mainloop_start(impl_->loop) < 0) throw std::runtime_error("cannot start the audio server client loop");
}

bool PulseConnection::isServerThread() const { return pa_threaded_mainloop_in_thread(impl_->loop) != 0; }

pa_threaded_mainloop* PulseConnection::loop() const { return impl_->loop; }

void PulseConnection::withContext(std::chrono::steady_clock::time_point deadline,
                                  const std::function<void(pa_context*)>& work) {
    if (isServerThread()) {
        work(nullptr);
        return;
    }
    PulseLoopLock lock(impl_->loop);
    work(impl_->connectLocked(deadline) ? impl_->context : nullptr);
}

bool PulseConnection::waitLocked(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
    return impl_->waitLocked(deadline, done);
}

void PulseConnection::notifyLocked() { impl_->wake.notify_all(); }

bool PulseConnection::ensureConnected() {
    bool connected = false;
    withContext(Clock::now() + requestTimeout, [&](pa_context* c) { connected = c != nullptr; });
    return connected;
}

Cancellable PulseConnection::subscribe(std::function<void(const PulseEvent&)> handler) {
    auto cancellable = impl_->events.sink(std::move(handler));
    if (!isServerThread()) ensureConnected();
    return cancellable;
}

namespace {

// One query in flight: its three answers land here, on the server thread, with the loop locked.
struct PendingQuery {
    int remaining = 3;
    bool failed = false;
    PulseServerState state;
    PulseConnection* connection;

    void answered() {
        --remaining;
        connection->notifyLocked();
    }

    static void onServer(pa_context*, const pa_server_info* i, void* userdata) {
        auto* self = static_cast<PendingQuery*>(userdata);
        if (i) {
            self->state.defaultSourceName = i->default_source_name ? i->default_source_name : "";
            self->state.defaultSinkName = i->default_sink_name ? i->default_sink_name : "";
        } else {
            self->failed = true;
        }
        self->answered();
    }

    template <class Info, std::vector<PulseDevice> PulseServerState::*list>
    static void onDevice(pa_context*, const Info* i, int eol, void* userdata) {
        auto* self = static_cast<PendingQuery*>(userdata);
        if (eol == 0 && i) {
            (self->state.*list).push_back(deviceOf(i));
            return;
        }
        if (eol < 0) self->failed = true;
        self->answered();
    }
};

}  // namespace

std::optional<PulseServerState> PulseConnection::query() {
    std::optional<PulseServerState> result;
    const auto deadline = Clock::now() + requestTimeout;
    withContext(deadline, [&](pa_context* c) {
        if (!c) return;
        PendingQuery pending;
        pending.connection = this;
        pa_operation* ops[3] = {
            pa_context_get_server_info(c, &PendingQuery::onServer, &pending),
            pa_context_get_source_info_list(
                c, &PendingQuery::onDevice<pa_source_info, &PulseServerState::sources>, &pending),
            pa_context_get_sink_info_list(c, &PendingQuery::onDevice<pa_sink_info, &PulseServerState::sinks>,
                                          &pending),
        };
        for (auto* op : ops)
            if (!op) {
                pending.failed = true;
                --pending.remaining;
            }
        const bool done = waitLocked(deadline, [&] { return pending.remaining <= 0; });
        for (auto* op : ops) {
            if (!op) continue;
            // A cancelled operation never calls back, so `pending` may go out of scope after this.
            if (!done) pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        if (done && !pending.failed) result = std::move(pending.state);
    });
    return result;
}

PulseLoopLock::PulseLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
PulseLoopLock::~PulseLoopLock() { pa_threaded_mainloop_unlock(loop_); }

}  // namespace audrel::platform::pulse

#if defined(__SANITIZE_THREAD__)
// The client library publishes its mutexes through atomics that are not instrumented, so ThreadSanitizer
// reports the first lock of one as racing with its allocation. Only that frame is silenced: races in our own
// callbacks, which also run below library frames, stay visible.
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }
#endif
