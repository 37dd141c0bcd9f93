#include "platform/pulse/PulseRecordStream.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>

#include "platform/pulse/PulseConnection.h"

namespace audrel::platform::pulse {

namespace {

PulseStreamFailure failureOf(pa_context* c) {
    const int code = pa_context_errno(c);
    const bool serverGone = !PA_CONTEXT_IS_GOOD(pa_context_get_state(c));
    PulseStreamFailure::Reason reason = PulseStreamFailure::Reason::other;
    if (serverGone) {
        reason = PulseStreamFailure::Reason::noServer;
    } else if (code == PA_ERR_NOENTITY || code == PA_ERR_KILLED) {
        // With DONT_MOVE the server kills our stream when its source goes away, instead of moving it.
        reason = PulseStreamFailure::Reason::deviceMissing;
    }
    return {reason, code, pa_strerror(code)};
}

}  // namespace

std::string describeFailure(const PulseStreamFailure& failure, const std::string& sourceName) {
    switch (failure.reason) {
        case PulseStreamFailure::Reason::noServer: return "the audio server went away (" + failure.text + ")";
        case PulseStreamFailure::Reason::deviceMissing: return "\"" + sourceName + "\" was removed (" + failure.text + ")";
        case PulseStreamFailure::Reason::other: break;
    }
    return "recording \"" + sourceName + "\" failed (" + failure.text + ")";
}

struct PulseRecordStream::State {
    explicit State(Handlers h) : handlers(std::move(h)) {}
    const Handlers handlers;
    std::atomic<bool> recording{false};
    // Guarded by the loop lock.
    pa_stream* stream = nullptr;
    std::size_t frameSize = sizeof(float);
    // The last chunk read is delivered at once but dropped only when the next one is there. The server's
    // chunks live in shared memory that the client library maps while any of them is held and unmaps
    // when none is: dropping each chunk as it was read mapped and unmapped that memory for every
    // fragment, page tables, faults and cross-CPU TLB flushes included, which cost more than all else.
    // A held chunk stays acquired, and the client library, taking a lost connection down, waits for every
    // acquired chunk to be let go: the connection lets it go first (dropHeldChunk).
    bool holdingChunk = false;

    void dropHeldChunk() {
        if (!holdingChunk) return;
        holdingChunk = false;
        if (stream && pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_drop(stream);
    }

    void release() {
        PulseConnection::shared().setContextEndingHookLocked(this, nullptr);
        dropHeldChunk();
        if (!stream) return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        recording.store(false);
    }

    static void onState(pa_stream* s, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (s != self->stream) return;
        PulseConnection::shared().notifyLocked();
        if (pa_stream_get_state(s) != PA_STREAM_FAILED) return;
        // Only a stream that was recording reports here; a failing start reports through start().
        if (!self->recording.exchange(false)) return;
        if (self->handlers.failed) self->handlers.failed(failureOf(pa_stream_get_context(s)));
    }

    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        for (;;) {
            // The held chunk was delivered last time; the new data, already queued behind it, keeps the
            // shared memory mapped while it goes.
            if (self->holdingChunk) {
                self->holdingChunk = false;
                if (pa_stream_drop(s) < 0) return;
            }
            if (pa_stream_readable_size(s) == 0) return;
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (no data) carries no samples; padding it would invent sound that never was.
            if (data && self->handlers.data) {
                const std::size_t frames = bytes / self->frameSize;
                self->handlers.data(std::span(static_cast<const std::byte*>(data), frames * self->frameSize),
                                    static_cast<std::uint32_t>(frames));
            }
            // Only data is held: a hole references no memory.
            if (data && pa_stream_readable_size(s) <= bytes) {
                self->holdingChunk = true;
                return;
            }
            pa_stream_drop(s);
        }
    }
};

PulseRecordStream::PulseRecordStream(Handlers handlers) : state_(std::make_shared<State>(std::move(handlers))) {}

PulseRecordStream::~PulseRecordStream() { stop(); }

std::optional<PulseStreamFailure> PulseRecordStream::start(const std::string& sourceName, const Format& format) {
    stop();
    auto& connection = PulseConnection::shared();
    std::optional<PulseStreamFailure> failure;
    const auto deadline = std::chrono::steady_clock::now() + PulseConnection::requestTimeout;
    connection.withContext(deadline, [&](pa_context* c) {
        if (!c) {
            failure = PulseStreamFailure{PulseStreamFailure::Reason::noServer, PA_ERR_CONNECTIONREFUSED,
                                         "no audio server answered"};
            return;
        }
        pa_sample_format_t sampleFormat = PA_SAMPLE_INVALID;
        switch (format.sampleType) {
            case media::SampleType::int16: sampleFormat = PA_SAMPLE_S16NE; break;
            case media::SampleType::int32: sampleFormat = PA_SAMPLE_S32NE; break;
            case media::SampleType::float32: sampleFormat = PA_SAMPLE_FLOAT32NE; break;
            case media::SampleType::float64: break;
        }
        const pa_sample_spec spec{sampleFormat, format.sampleRate, static_cast<std::uint8_t>(format.channels)};
        if (format.channels == 0 || format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
            failure = PulseStreamFailure{PulseStreamFailure::Reason::other, PA_ERR_INVALID, pa_strerror(PA_ERR_INVALID)};
            return;
        }
        pa_stream* s = pa_stream_new(c, "audrel capture", &spec, nullptr);
        if (!s) {
            failure = failureOf(c);
            return;
        }
        auto& st = *state_;
        st.stream = s;
        st.frameSize = pa_frame_size(&spec);
        connection.setContextEndingHookLocked(&st, [&st] { st.dropHeldChunk(); });
        pa_stream_set_state_callback(s, &State::onState, &st);
        pa_stream_set_read_callback(s, &State::onRead, &st);
        // Without a fragment size the server delivers in bursts of about two seconds.
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(format.fragment.count()), &spec));
        // The named source, and DONT_MOVE: the server must neither follow the default for us nor move us to
        // another source when ours disappears; both would switch devices behind the capture's back.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_record(s, sourceName.c_str(), &attr, flags) < 0) {
            failure = failureOf(c);
            st.release();
            return;
        }
        const bool settled = connection.waitLocked(deadline, [s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; });
        if (settled && pa_stream_get_state(s) == PA_STREAM_READY) {
            st.recording.store(true);
            return;
        }
        if (!settled && PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && pa_stream_get_state(s) == PA_STREAM_CREATING) {
            failure = PulseStreamFailure{PulseStreamFailure::Reason::other, PA_ERR_TIMEOUT, pa_strerror(PA_ERR_TIMEOUT)};
        } else {
            failure = failureOf(c);
        }
        st.release();
    });
    return failure;
}

void PulseRecordStream::stop() {
    auto& connection = PulseConnection::shared();
    if (connection.isServerThread()) {
        state_->release();
        return;
    }
    PulseLoopLock lock(connection.loop());
    state_->release();
}

bool PulseRecordStream::isRecording() const { return state_->recording.load(); }

std::optional<std::chrono::microseconds> PulseRecordStream::latency() const {
    auto& connection = PulseConnection::shared();
    if (connection.isServerThread()) return std::nullopt;
    PulseLoopLock lock(connection.loop());
    if (!state_->stream || pa_stream_get_state(state_->stream) != PA_STREAM_READY) return std::nullopt;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(state_->stream, &usec, &negative) < 0) return std::nullopt;
    return std::chrono::microseconds(negative ? 0 : static_cast<std::int64_t>(usec));
}

}  // namespace audrel::platform::pulse
