// The floor of the real-server road: the least a client can do for the same result as a host of
// libaudrel.so capturing both channels. One client-library thread records the microphone's source (32-bit
// float mono, 48 kHz) and the speakers' monitor in the sink's own format, as the library does, with the
// same 10 ms fragments; it holds each chunk until the next one is there, averages the monitor to mono,
// resamples it to 48 kHz with the library's libsoxr set-up, cuts both into 512-sample blocks and calls a
// function per block. No other thread, no queue, no copy beyond what the job needs.
// With --hand-over, the least a client can do when, as the library, each channel's blocks must be cut and
// called on a thread of that channel's own: the client thread copies each chunk for the channel's thread
// and wakes it (if it sleeps); that thread does the rest. What it costs over the plain floor is what the
// hand-over itself costs on this machine.
//
//   bench_floor [--hand-over] <seconds> [microphone source] [monitor source]
//       defaults: audrel_mic, audrel_speakers.monitor; the server is the one PULSE_SERVER names
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/Resampler.h"

namespace {

constexpr std::size_t kBlock = 512;
constexpr pa_usec_t kFragment = 10'000;

std::atomic<unsigned long long> blocks[2];
std::atomic<float> sink{0};
// Set, under the loop lock, when the microphone's first chunk is there. As the library, the monitor is
// recorded from then on and the measured seconds count from then: a host's count from the library's start
// completion, which comes at that point, so that both do the same job.
bool microphoneFlowing = false;
pa_threaded_mainloop* clientLoop = nullptr;

// What a host does with a block: as little as the host of the whole-process benchmark.
void deliver(int channel, const float* samples) {
    sink.store(samples[kBlock - 1], std::memory_order_relaxed);
    blocks[channel].fetch_add(1, std::memory_order_relaxed);
}

struct Channel {
    int index = 0;
    pa_sample_spec spec{};
    pa_stream* stream = nullptr;
    bool holding = false;
    soxr_t resampler = nullptr;  // none when already at 48 kHz
    std::vector<float> mono, resampled;
    float block[kBlock];
    std::size_t filled = 0;
    // --hand-over: chunks gathered for the channel's own thread, which swaps them out.
    bool handOver = false;
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::byte> pending, working;
    std::thread worker;

    void startWorker() {
        handOver = true;
        pending.reserve(1 << 20);
        working.reserve(1 << 20);
        worker = std::thread([this] {
            for (;;) {
                {
                    std::unique_lock lock(mutex);
                    ready.wait(lock, [this] { return !pending.empty(); });
                    pending.swap(working);
                }
                consume(working.data(), working.size());
                working.clear();
            }
        });
        worker.detach();
    }

    void take(const void* data, std::size_t bytes) {
        if (!handOver) {
            consume(data, bytes);
            return;
        }
        {
            std::lock_guard lock(mutex);
            const auto* p = static_cast<const std::byte*>(data);
            pending.insert(pending.end(), p, p + bytes);
        }
        ready.notify_one();
    }

    void cut(const float* samples, std::size_t n) {
        while (n > 0) {
            const std::size_t take = std::min(n, kBlock - filled);
            std::memcpy(block + filled, samples, take * sizeof(float));
            filled += take, samples += take, n -= take;
            if (filled == kBlock) {
                deliver(index, block);
                filled = 0;
            }
        }
    }

    void consume(const void* data, std::size_t bytes) {
        const std::size_t frames = bytes / pa_frame_size(&spec);
        const std::size_t channels = spec.channels;
        if (spec.format == PA_SAMPLE_FLOAT32NE && channels == 1 && !resampler) {
            cut(static_cast<const float*>(data), frames);
            return;
        }
        if (mono.size() < frames) mono.resize(frames);
        if (spec.format == PA_SAMPLE_S16NE) {
            const auto* in = static_cast<const std::int16_t*>(data);
            const float k = 1.0f / 32768.0f / static_cast<float>(channels);
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (std::size_t c = 0; c < channels; ++c) sum += static_cast<float>(in[i * channels + c]);
                mono[i] = sum * k;
            }
        } else {
            const auto* in = static_cast<const float*>(data);
            const float k = 1.0f / static_cast<float>(channels);
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (std::size_t c = 0; c < channels; ++c) sum += in[i * channels + c];
                mono[i] = sum * k;
            }
        }
        if (!resampler) {
            cut(mono.data(), frames);
            return;
        }
        const std::size_t room = frames * 48000 / spec.rate + 64;
        if (resampled.size() < room) resampled.resize(room);
        std::size_t used = 0, made = 0;
        soxr_process(resampler, mono.data(), frames, &used, resampled.data(), resampled.size(), &made);
        cut(resampled.data(), made);
    }

    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<Channel*>(userdata);
        for (;;) {
            // The chunk read last time is let go only now that the next is there: dropping each as it was
            // read would have the client library map and unmap the server's memory for every fragment.
            if (self->holding) {
                self->holding = false;
                if (pa_stream_drop(s) < 0) return;
            }
            if (pa_stream_readable_size(s) == 0) return;
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            if (data) self->take(data, bytes);
            if (data && self->index == 0 && !microphoneFlowing) {
                microphoneFlowing = true;
                pa_threaded_mainloop_signal(clientLoop, 0);
            }
            if (data && pa_stream_readable_size(s) <= bytes) {
                self->holding = true;
                return;
            }
            pa_stream_drop(s);
        }
    }
};

struct Client {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = nullptr;

    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "bench_floor: %s\n", what);
        std::exit(1);
    }
    static void signal(pa_context*, void* userdata) {
        pa_threaded_mainloop_signal(static_cast<Client*>(userdata)->loop, 0);
    }
    static void streamSignal(pa_stream*, void* userdata) {
        pa_threaded_mainloop_signal(static_cast<Client*>(userdata)->loop, 0);
    }

    void connect() {
        // The audio through the socket, as the library's client takes it.
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "audrel floor", props);
        pa_proplist_free(props);
        pa_context_set_state_callback(context, &Client::signal, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) fail("no audio server");
        pa_threaded_mainloop_lock(loop);
        pa_threaded_mainloop_start(loop);
        while (pa_context_get_state(context) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) fail("no audio server");
            pa_threaded_mainloop_wait(loop);
        }
        pa_threaded_mainloop_unlock(loop);
    }

    // The source's own sample format, rate and channels (what the library's tap records).
    pa_sample_spec specOf(const std::string& source) {
        struct Query {
            Client* client;
            pa_sample_spec spec;
            bool done, found;
        } query{this, {}, false, false};
        pa_threaded_mainloop_lock(loop);
        pa_operation* op = pa_context_get_source_info_by_name(
            context, source.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* q = static_cast<Query*>(userdata);
                if (info) {
                    q->spec = info->sample_spec;
                    q->found = true;
                }
                if (eol) q->done = true;
                pa_threaded_mainloop_signal(q->client->loop, 0);
            },
            &query);
        while (op && !query.done) pa_threaded_mainloop_wait(loop);
        if (op) pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop);
        if (!query.found) fail("source not found");
        // As the library: a sample type it cannot hand over as it is comes as 32-bit float.
        if (query.spec.format != PA_SAMPLE_S16NE) query.spec.format = PA_SAMPLE_FLOAT32NE;
        return query.spec;
    }

    void record(Channel& channel, const std::string& source, pa_sample_spec spec) {
        channel.spec = spec;
        if (spec.rate != 48000) {
            soxr_error_t error = nullptr;
            channel.resampler = audrel::platform::media::makeResampler(spec.rate, 48000, &error);
            if (error || !channel.resampler) fail("libsoxr refused the rates");
        }
        pa_threaded_mainloop_lock(loop);
        pa_stream* s = pa_stream_new(context, "audrel floor", &spec, nullptr);
        channel.stream = s;
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
        pa_stream_set_state_callback(s, &Client::streamSignal, this);
        pa_stream_set_read_callback(s, &Channel::onRead, &channel);
        // The library's flags, timing updates included.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) fail("record stream refused");
        while (pa_stream_get_state(s) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(loop);
        if (pa_stream_get_state(s) != PA_STREAM_READY) fail("record stream failed");
        pa_threaded_mainloop_unlock(loop);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool handOver = argc > 1 && std::string(argv[1]) == "--hand-over";
    if (handOver) --argc, ++argv;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: bench_floor [--hand-over] <seconds> [microphone source] [monitor source]\n");
        return 2;
    }
    const std::string microphoneSource = argc > 2 ? argv[2] : "audrel_mic";
    const std::string monitorSource = argc > 3 ? argv[3] : "audrel_speakers.monitor";

    static Client client;  // its thread runs until the process ends
    static Channel microphone, monitor;
    microphone.index = 0;
    monitor.index = 1;
    if (handOver) {
        microphone.startWorker();
        monitor.startWorker();
    }
    clientLoop = client.loop;
    client.connect();
    client.record(microphone, microphoneSource, pa_sample_spec{PA_SAMPLE_FLOAT32NE, 48000, 1});
    pa_threaded_mainloop_lock(client.loop);
    while (!microphoneFlowing) pa_threaded_mainloop_wait(client.loop);
    pa_threaded_mainloop_unlock(client.loop);
    client.record(monitor, monitorSource, client.specOf(monitorSource));
    // The run's length is what is measured: it waits for the clock.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::printf("microphone_blocks=%llu system_audio_blocks=%llu\n", blocks[0].load(), blocks[1].load());
    std::fflush(stdout);
    std::_Exit(0);
}
