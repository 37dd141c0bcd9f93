#include "platform/pulse/PulseConnection.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/core/Warnings.h"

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

std::string monitorOf(const pa_source_info*) { return {}; }
std::string monitorOf(const pa_sink_info* i) { return i->monitor_source_name ? i->monitor_source_name : ""; }

std::optional<media::SampleType> sampleTypeOf(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_S16NE: return media::SampleType::int16;
        case PA_SAMPLE_S32NE: return media::SampleType::int32;
        case PA_SAMPLE_FLOAT32NE: return media::SampleType::float32;
        default: return std::nullopt;
    }
}

template <class Info>
PulseDevice deviceOf(const Info* i) {
    return PulseDevice{i->name,         i->description ? i->description : i->name,
                       i->sample_spec.channels, isMonitor(i),
                       i->sample_spec.rate,     sampleTypeOf(i->sample_spec.format),
                       monitorOf(i)};
}

void release(pa_operation* op) {
    if (op) pa_operation_unref(op);
}

// The sources or the sinks of the server as we last saw them. The server's notices give only an index;
// this turns them into named additions and removals.
class DeviceTable {
public:
    DeviceTable(PulseEvent::Kind added, PulseEvent::Kind removed) : added_(added), removed_(removed) {}

    // A new connection starts empty and is filled by its first listing.
    void reset() { byIndex_.clear(); }
    void listed(const PulseDevice& device, std::uint32_t index) { byIndex_[index] = device; }

    // After a (re)connection's listing: what changed while we were away (nothing on the first one).
    std::vector<PulseEvent> listingEnded() {
        std::vector<PulseEvent> events;
        std::map<std::string, bool> now;
        for (const auto& [index, device] : byIndex_) now.emplace(device.name, device.isMonitor);
        if (seen_) {
            for (const auto& [name, monitor] : known_)
                if (!now.count(name)) events.push_back({removed_, name, monitor});
            for (const auto& [name, monitor] : now)
                if (!known_.count(name)) events.push_back({added_, name, monitor});
        }
        known_ = std::move(now);
        seen_ = true;
        return events;
    }

    // A device that the first listing already had is not announced twice; a changed one is updated.
    std::vector<PulseEvent> arrived(const PulseDevice& device, std::uint32_t index) {
        auto [it, inserted] = byIndex_.try_emplace(index, device);
        if (!inserted) {
            it->second = device;
            return {};
        }
        known_[device.name] = device.isMonitor;
        return {{added_, device.name, device.isMonitor}};
    }

    // A removed device can no longer be asked for its name: it comes from our own record.
    std::vector<PulseEvent> removed(std::uint32_t index) {
        auto it = byIndex_.find(index);
        if (it == byIndex_.end()) return {};
        PulseEvent event{removed_, it->second.name, it->second.isMonitor};
        known_.erase(it->second.name);
        byIndex_.erase(it);
        return {std::move(event)};
    }

    const PulseDevice* find(const std::string& name) const {
        const auto it = std::find_if(byIndex_.begin(), byIndex_.end(),
                                     [&](const auto& entry) { return entry.second.name == name; });
        return it != byIndex_.end() ? &it->second : nullptr;
    }

    std::vector<PulseDevice> devices() const {
        std::vector<PulseDevice> out;
        out.reserve(byIndex_.size());
        for (const auto& [index, device] : byIndex_) out.push_back(device);
        return out;
    }

private:
    PulseEvent::Kind added_, removed_;
    std::map<std::uint32_t, PulseDevice> byIndex_;  // server index order = the order devices appeared
    std::map<std::string, bool> known_;             // name → is monitor, kept across reconnections
    bool seen_ = false;
};

}  // namespace

struct PulseConnection::Impl {
    pa_threaded_mainloop* loop = nullptr;
    std::condition_variable_any wake;

    // Guarded by the loop lock (the server thread holds it while running callbacks).
    pa_context* context = nullptr;
    bool contextFailed = false;
    std::uint64_t generation = 0;
    int initialAnswersDue = 0;  // the first listing of a connection: sources, sinks, server info
    bool synced = false;
    DeviceTable sources{PulseEvent::Kind::sourceAdded, PulseEvent::Kind::sourceRemoved};
    DeviceTable sinks{PulseEvent::Kind::sinkAdded, PulseEvent::Kind::sinkRemoved};
    std::optional<std::string> lastDefaultSource;  // kept across reconnections
    std::optional<std::string> lastDefaultSink;
    std::string defaultSource, defaultSink;  // of the current connection
    std::map<const void*, std::function<void()>> endingHooks;
    // A connection that had been in use ended on its own: nobody may ask for the server again soon, so
    // the loop keeps trying until it answers, and then says that it is back.
    bool serverLost = false;
    pa_time_event* retry = nullptr;
    // A server still setting up may name a default it has no device for (PipeWire: "@DEFAULT_SINK@") and
    // then not tell this client when the real one is in place: asked again until it names a device.
    pa_time_event* defaultsRetry = nullptr;
    static constexpr std::chrono::milliseconds kLongestDefaultsRetry{5000};
    std::chrono::milliseconds defaultsRetryDelay = reconnectInterval;
    Clock::time_point nextDefaultsRemake{};
    std::atomic<bool> defaultsUnsettled{false};  // the defaults last reported name no device we have
    std::uint64_t serverInfoAnswers = 0;
    // Right after its return a PipeWire server may also first name a monitor as the default source and
    // then move it to a microphone, again untold: a monitor default counts as unsettled for a while.
    static constexpr std::chrono::seconds kSettlingAfterReturn{5};
    Clock::time_point returnedAt{};  // when the server was reached, at first or after being away
    bool reachedOnce = false;
    // Made anew only while the server may still be setting up: one that names no device for longer
    // has none, and a fresh client would be told the same.
    static constexpr std::chrono::seconds kRemakingAfterReturn{10};
    bool warned = false;  // the current run of failed attempts has been told
    Clock::time_point connectStart;

    // Before the client library tears the context's streams down: they are still ready here.
    // The hooks are those of its streams: afterwards none is on a connection (one that failed may stay
    // with its owner for long).
    void contextEnding() {
        for (const auto& [key, hook] : endingHooks) hook();
        endingHooks.clear();
    }

    // What readers see; replaced whole, so a reader's copy never changes under it.
    mutable std::mutex publishedMutex;
    std::shared_ptr<const PulseServerState> published = std::make_shared<PulseServerState>();
    std::atomic<bool> publishedSynced{false};

    std::shared_ptr<DispatchQueue> eventQueue = DispatchQueue::makeSerial("audrel.pulse.events");
    PassthroughSubject<PulseEvent> events;

    // Server thread (or loop locked). Readers see the new state before subscribers hear of the change.
    void publish(const std::vector<PulseEvent>& changes = {}) {
        auto next = std::make_shared<PulseServerState>();
        if (context && !contextFailed) {
            next->defaultSourceName = defaultSource;
            next->defaultSinkName = defaultSink;
            next->sources = sources.devices();
            next->sinks = sinks.devices();
        }
        {
            std::lock_guard lock(publishedMutex);
            published = std::move(next);
        }
        publishedSynced.store(synced && context && !contextFailed);
        // Subscribers never run on the server thread: they may call back into the connection.
        for (const auto& event : changes) eventQueue->async([this, event] { events.send(event); });
    }

    static bool alive(pa_context* c) { return c && PA_CONTEXT_IS_GOOD(pa_context_get_state(c)); }

    void dropContext() {
        if (!context) return;
        contextEnding();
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

    // Starts connecting unless a connection is up or under way. Never waits.
    void startConnectingLocked() {
        if (context && !contextFailed && alive(context)) return;
        dropContext();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "audrel");
        // Recorded audio comes through the socket rather than shared memory: a few hundred kilobytes a
        // second cost no more to copy, and the pages of the server's memory pool that a shared-memory
        // client touches (3 MB and more, growing with the clients the server has served) would count as
        // the host's own memory.
        pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "audrel", props);
        pa_proplist_free(props);
        ++generation;
        contextFailed = context == nullptr;
        synced = false;
        defaultsUnsettled.store(false);
        if (!context) return;
        sources.reset();
        sinks.reset();
        pa_context_set_state_callback(context, &Impl::onContextState, this);
        // Requests must answer now, so no waiting for a daemon and no daemon of our own.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            warnUnreachableLocked(pa_strerror(pa_context_errno(context)));
            dropContext();
            contextFailed = true;
        }
    }

    bool connectLocked(Clock::time_point deadline) {
        connectStart = Clock::now();
        startConnectingLocked();
        if (!context) {
            warnUnreachableLocked("the client library could not make a connection");
            return false;
        }
        const bool ready = waitLocked(deadline, [this] { return context && synced; });
        if (ready) {
            warned = false;
        } else if (context && !synced && alive(context) && Clock::now() >= deadline) {
            // A server that does not answer in time counts as gone; the next request tries afresh.
            warnUnreachableLocked(std::string(pa_strerror(PA_ERR_TIMEOUT)) + " (no answer within " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     deadline - connectStart).count()) + " ms)");
            dropContext();
            contextFailed = true;
        } else if (context && contextFailed) {
            warnUnreachableLocked(pa_strerror(pa_context_errno(context)));
        }
        return ready;
    }

    // Without it the only sign of a missing server would be an empty device list: one warning per run of
    // failed attempts, naming the address the client library tried last and its error.
    void warnUnreachableLocked(const std::string& error) {
        if (std::exchange(warned, true)) return;
        std::string server = "the default address";
        if (const char* tried = context ? pa_context_get_server(context) : nullptr) {
            server = tried;
        } else if (const char* configured = std::getenv("PULSE_SERVER"); configured && *configured) {
            server = configured;
        }
        warn("Cannot connect to the audio server at " + server + ": " + error);
    }

    // --- server thread ---

    void armRetryLocked() {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, static_cast<pa_usec_t>(
                                  std::chrono::duration_cast<std::chrono::microseconds>(reconnectInterval).count()));
        if (retry) {
            api->time_restart(retry, &when);
        } else {
            retry = api->time_new(api, &when, &Impl::onRetry, this);
        }
    }

    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (!self->serverLost) {
            api->time_free(event);
            self->retry = nullptr;
            return;
        }
        self->startConnectingLocked();
        self->armRetryLocked();
    }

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
            self->initialAnswersDue = 3;
            release(pa_context_get_source_info_list(c, &onListed<pa_source_info, &Impl::sources>, self));
            release(pa_context_get_sink_info_list(c, &onListed<pa_sink_info, &Impl::sinks>, self));
            release(pa_context_get_server_info(c, &Impl::onServerInfo, self));
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            if (self->synced && !self->serverLost) {
                self->serverLost = true;
                self->armRetryLocked();
            }
            self->contextEnding();
            self->contextFailed = true;
            self->synced = false;
            self->publish();
        }
        self->wake.notify_all();
    }

    void initialAnswer() {
        if (initialAnswersDue > 0 && --initialAnswersDue == 0) {
            synced = true;
            warned = false;  // a run of failed attempts, the retries' too, ends here
            std::vector<PulseEvent> returned;
            if (std::exchange(serverLost, false)) returned.push_back({PulseEvent::Kind::serverReturned, "", false});
            if (!returned.empty() || !std::exchange(reachedOnce, true)) returnedAt = Clock::now();
            publish(returned);
            wake.notify_all();
        }
    }

    template <class Info, DeviceTable Impl::*table>
    static void onListed(pa_context* c, const Info* i, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context) return;
        if (eol == 0 && i) {
            (self->*table).listed(deviceOf(i), i->index);
            return;
        }
        self->publish((self->*table).listingEnded());
        self->initialAnswer();
    }

    template <class Info, DeviceTable Impl::*table>
    static void onArrived(pa_context* c, const Info* i, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context || eol != 0 || !i) return;
        self->publish((self->*table).arrived(deviceOf(i), i->index));
    }

    static void onServerInfo(pa_context* c, const pa_server_info* i, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context) return;
        ++self->serverInfoAnswers;
        self->wake.notify_all();
        if (i) {
            self->defaultSource = i->default_source_name ? i->default_source_name : "";
            self->defaultSink = i->default_sink_name ? i->default_sink_name : "";
            std::vector<PulseEvent> changes;
            if (self->lastDefaultSource && *self->lastDefaultSource != self->defaultSource)
                changes.push_back({PulseEvent::Kind::defaultSourceChanged, self->defaultSource, false});
            if (self->lastDefaultSink && *self->lastDefaultSink != self->defaultSink)
                changes.push_back({PulseEvent::Kind::defaultSinkChanged, self->defaultSink, false});
            self->lastDefaultSource = self->defaultSource;
            self->lastDefaultSink = self->defaultSink;
            self->publish(changes);
            const PulseDevice* source = self->sources.find(self->defaultSource);
            const bool settling = Clock::now() - self->returnedAt < kSettlingAfterReturn;
            const bool unsettled = (!self->defaultSource.empty() && (!source || (settling && source->isMonitor))) ||
                                   (!self->defaultSink.empty() && !self->sinks.find(self->defaultSink));
            self->defaultsUnsettled.store(unsettled);
            if (unsettled) {
                self->armDefaultsRetryLocked();
            } else {
                self->defaultsRetryDelay = reconnectInterval;
            }
        }
        self->initialAnswer();
    }

    // Asked again later, less often each time it stays so (a server may have no device at all).
    void armDefaultsRetryLocked() {
        if (defaultsRetry) return;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, static_cast<pa_usec_t>(
                                  std::chrono::duration_cast<std::chrono::microseconds>(defaultsRetryDelay).count()));
        defaultsRetry = api->time_new(api, &when, &Impl::onDefaultsRetry, this);
        defaultsRetryDelay = std::min(defaultsRetryDelay * 2, kLongestDefaultsRetry);
    }

    // PipeWire's pulse server may keep answering a client that connected while it set itself up with
    // no-device defaults for good, while a new client gets the real ones: a connection with no stream
    // on it is made anew, at most once per reconnectInterval.
    bool remakeForDefaultsLocked() {
        const auto now = Clock::now();
        if (!endingHooks.empty() || now < nextDefaultsRemake || now - returnedAt > kRemakingAfterReturn) return false;
        nextDefaultsRemake = now + reconnectInterval;
        dropContext();
        startConnectingLocked();
        publish();  // readers wait for the new connection's listing
        return true;
    }

    // Loop locked, connected: the server's defaults as of now, whatever it has told us.
    void settleDefaultsLocked(Clock::time_point deadline) {
        const auto asked = serverInfoAnswers;
        release(pa_context_get_server_info(context, &Impl::onServerInfo, this));
        (void)waitLocked(deadline, [&] { return serverInfoAnswers != asked; });
        if (defaultsUnsettled.load() && remakeForDefaultsLocked()) (void)connectLocked(deadline);
    }

    static void onDefaultsRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        api->time_free(event);
        self->defaultsRetry = nullptr;
        if (!self->synced || !self->defaultsUnsettled.load() || !alive(self->context)) return;
        if (!self->remakeForDefaultsLocked())
            release(pa_context_get_server_info(self->context, &Impl::onServerInfo, self));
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
            if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->publish(self->sources.removed(index));
            } else {
                release(pa_context_get_source_info_by_index(c, index, &onArrived<pa_source_info, &Impl::sources>, self));
            }
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->publish(self->sinks.removed(index));
            } else {
                release(pa_context_get_sink_info_by_index(c, index, &onArrived<pa_sink_info, &Impl::sinks>, self));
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

std::shared_ptr<const PulseServerState> PulseConnection::state() {
    if ((!impl_->publishedSynced.load() || impl_->defaultsUnsettled.load()) && !isServerThread()) {
        // A local server answers within milliseconds and a missing one at once; only a stuck one costs
        // the whole (short) wait. Defaults that named no device may be in place by now, untold.
        PulseLoopLock lock(impl_->loop);
        const auto deadline = Clock::now() + readConnectTimeout;
        if (impl_->connectLocked(deadline) && impl_->defaultsUnsettled.load()) impl_->settleDefaultsLocked(deadline);
    }
    std::lock_guard lock(impl_->publishedMutex);
    return impl_->published;
}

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

void PulseConnection::setContextEndingHookLocked(const void* key, std::function<void()> hook) {
    if (hook) {
        impl_->endingHooks[key] = std::move(hook);
    } else {
        impl_->endingHooks.erase(key);
    }
}

bool PulseConnection::ensureConnected() {
    bool connected = false;
    withContext(Clock::now() + requestTimeout, [&](pa_context* c) { connected = c != nullptr; });
    return connected;
}

Cancellable PulseConnection::subscribe(std::function<void(const PulseEvent&)> handler) {
    return impl_->events.sink(std::move(handler));
}

DispatchQueue& PulseConnection::eventQueue() { return *impl_->eventQueue; }

PulseLoopLock::PulseLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
PulseLoopLock::~PulseLoopLock() { pa_threaded_mainloop_unlock(loop_); }

}  // namespace audrel::platform::pulse

#if defined(__SANITIZE_THREAD__)
// The client library publishes its mutexes through atomics that are not instrumented, so ThreadSanitizer
// reports the first lock of one as racing with its allocation. Seen without any code of ours: a bare C
// program that starts a threaded main loop and takes its lock gets it now and then, when both threads first
// ask pa_thread_self() at once and meet in the lazily created mutex of its one-time setup. Only that frame is
// silenced: races in our own callbacks, which also run below library frames, stay visible.
// Default visibility: the sanitizer finds it only among the program's exported symbols.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:pa_mutex_lock\n";
}
#endif
