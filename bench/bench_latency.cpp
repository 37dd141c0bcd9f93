// Capture latency of a host of libaudrel.so against a plain record stream of the same source, in one
// process: clicks are played into the microphone's feed and into the speakers, and each click's arrival
// is timed at the host callback that holds it and at the plain stream's read callback that holds it.
//
//   bench_latency [clicks]     default 100; the server is the one PULSE_SERVER names
//
// Per channel it prints, in milliseconds, the median and 95th percentile of click-to-arrival for the host
// and for the plain stream, and the host's own share: the host's arrival less the arrival of the plain
// stream's delivery that held the last sample of the host's block (the block-fill time taken out). On the
// system-audio channel the library resamples and the plain stream is resampled by the server, so the
// positions there are close, not exact.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "StartCapture.h"
#include "audrel/MacSonvarCpp.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 48000;
constexpr float kThreshold = 0.3f;
constexpr std::size_t kClickSamples = 48;        // 1 ms
constexpr std::size_t kDeafSamples = kRate / 20;  // after a click, 50 ms are not searched again
constexpr auto kClickInterval = std::chrono::milliseconds(150);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Click write times, shared by every detector; a detection belongs to the latest click written before it.
struct Clicks {
    std::mutex mutex;
    std::vector<Clock::time_point> written;
    int latestBefore(Clock::time_point t) {
        std::lock_guard lock(mutex);
        int found = -1;
        for (std::size_t i = 0; i < written.size(); ++i)
            if (written[i] <= t) found = static_cast<int>(i);
        return found;
    }
};

// Finds clicks in one consumer's deliveries and keeps, per click, the arrival time and how many samples
// of the delivery came after the click.
class Detector {
public:
    Detector(Clicks& clicks, std::size_t count) : clicks_(clicks), arrival_(count), tail_(count, -1), index_(count) {}

    void feed(const float* samples, std::size_t count) {
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex_);
            deliveries_.push_back({position_ + count, now});
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (deaf_ > 0) {
                --deaf_;
                continue;
            }
            if (std::fabs(samples[i]) < kThreshold) continue;
            deaf_ = kDeafSamples;
            const int click = clicks_.latestBefore(now);
            std::lock_guard lock(mutex_);
            if (click >= 0 && static_cast<std::size_t>(click) < tail_.size() && tail_[click] < 0) {
                arrival_[click] = now;
                tail_[click] = static_cast<long>(count - i);
                index_[click] = position_ + i;
            }
        }
        position_ += count;
    }
    bool has(std::size_t i) {
        std::lock_guard lock(mutex_);
        return tail_[i] >= 0;
    }
    Clock::time_point arrival(std::size_t i) {
        std::lock_guard lock(mutex_);
        return arrival_[i];
    }
    long tail(std::size_t i) {
        std::lock_guard lock(mutex_);
        return tail_[i];
    }
    // The click's place among every sample this detector was fed.
    std::uint64_t index(std::size_t i) {
        std::lock_guard lock(mutex_);
        return index_[i];
    }
    // When the delivery holding sample `index` arrived.
    std::optional<Clock::time_point> arrivalOfSample(std::uint64_t index) {
        std::lock_guard lock(mutex_);
        for (const auto& d : deliveries_)
            if (d.end > index) return d.time;
        return std::nullopt;
    }

private:
    Clicks& clicks_;
    struct Delivery {
        std::uint64_t end;  // one past its last sample
        Clock::time_point time;
    };
    // Only on the delivering thread.
    std::size_t deaf_ = 0;
    std::uint64_t position_ = 0;
    std::mutex mutex_;
    std::vector<Clock::time_point> arrival_;
    std::vector<long> tail_;
    std::vector<std::uint64_t> index_;
    std::vector<Delivery> deliveries_;
};

class Host final : public MacSonvarCppDelegate {
public:
    Host(Detector& microphone, Detector& systemAudio) : microphone_(microphone), systemAudio_(systemAudio) {}
    void onMicrophoneData(const float* samples, size_t count) override { microphone_.feed(samples, count); }
    void onSystemAudioData(const float* samples, size_t count) override { systemAudio_.feed(samples, count); }

private:
    Detector& microphone_;
    Detector& systemAudio_;
};

// One client connection of our own, with a plain record stream per source and a playback stream per sink.
class Plain {
public:
    Plain() : loop_(pa_threaded_mainloop_new()) {
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "audrel latency bench");
        pa_context_set_state_callback(context_, &Plain::signal, this);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        while (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
               pa_context_get_state(context_) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                pa_threaded_mainloop_unlock(loop_);
                std::fprintf(stderr, "bench_latency: no audio server\n");
                std::exit(1);
            }
            pa_threaded_mainloop_wait(loop_);
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    // Records `source` as the library does: 32-bit float mono at 48 kHz, 10 ms fragments.
    void record(const char* source, Detector& detector) {
        pa_threaded_mainloop_lock(loop_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
        pa_stream* s = pa_stream_new(context_, "plain record", &spec, nullptr);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
        pa_stream_set_read_callback(s, &Plain::onRead, &detector);
        pa_stream_connect_record(s, source, &attr, static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
        waitReady(s);
        pa_threaded_mainloop_unlock(loop_);
    }

    // Plays silence into `sink` for ever, with a click whenever one is asked for.
    void play(const char* sink, Clicks& clicks) {
        pa_threaded_mainloop_lock(loop_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
        pa_stream* s = pa_stream_new(context_, "clicks", &spec, nullptr);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(40'000, &spec));
        attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(5'000, &spec));
        auto player = std::make_unique<Player>(Player{&clicks, false});
        pa_stream_set_write_callback(s, &Plain::onWrite, player.get());
        pa_stream_connect_playback(s, sink, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
        waitReady(s);
        players_.push_back(std::move(player));
        pa_threaded_mainloop_unlock(loop_);
    }

    // The next write of every player starts with a click; each player keeps the time of its write.
    void click() {
        pa_threaded_mainloop_lock(loop_);
        for (auto& player : players_) player->pending = true;
        pa_threaded_mainloop_unlock(loop_);
    }

private:
    struct Player {
        Clicks* clicks;
        bool pending;  // under the loop lock
    };

    static void signal(pa_context*, void* userdata) {
        pa_threaded_mainloop_signal(static_cast<Plain*>(userdata)->loop_, 0);
    }
    static void streamSignal(pa_stream*, void* userdata) {
        pa_threaded_mainloop_signal(static_cast<Plain*>(userdata)->loop_, 0);
    }
    void waitReady(pa_stream* s) {
        pa_stream_set_state_callback(s, &Plain::streamSignal, this);
        while (pa_stream_get_state(s) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(loop_);
        if (pa_stream_get_state(s) != PA_STREAM_READY) {
            std::fprintf(stderr, "bench_latency: a stream failed: %s\n", pa_strerror(pa_context_errno(context_)));
            std::exit(1);
        }
    }
    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* detector = static_cast<Detector*>(userdata);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            if (data) detector->feed(static_cast<const float*>(data), bytes / sizeof(float));
            pa_stream_drop(s);
        }
    }
    static void onWrite(pa_stream* s, std::size_t bytes, void* userdata) {
        auto* player = static_cast<Player*>(userdata);
        std::vector<float> samples(bytes / sizeof(float), 0.0f);
        if (player->pending) {
            player->pending = false;
            std::fill_n(samples.begin(), std::min(kClickSamples, samples.size()), 0.9f);
            std::lock_guard lock(player->clicks->mutex);
            player->clicks->written.push_back(Clock::now());
        }
        pa_stream_write(s, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_;
    std::vector<std::unique_ptr<Player>> players_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto index = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[index];
}

void report(const char* channel, std::size_t clicks, Clicks& written, Detector& host, Detector& plain) {
    std::vector<double> hostMs, plainMs, ownMs;
    for (std::size_t i = 0; i < clicks; ++i) {
        if (!host.has(i) || !plain.has(i)) continue;
        const auto t0 = written.written[i];
        hostMs.push_back(ms(host.arrival(i) - t0));
        plainMs.push_back(ms(plain.arrival(i) - t0));
        // The host's block ends `tail - 1` samples after the click: the plain stream had that sample when
        // the delivery holding it arrived, and the host could not have its block earlier.
        const auto blockEnd = plain.index(i) + static_cast<std::uint64_t>(host.tail(i) - 1);
        if (const auto filled = plain.arrivalOfSample(blockEnd)) ownMs.push_back(ms(host.arrival(i) - *filled));
    }
    std::printf("%s clicks=%zu host_median=%.2f host_p95=%.2f plain_median=%.2f plain_p95=%.2f own_median=%.2f own_p95=%.2f\n",
                channel, hostMs.size(), percentile(hostMs, 0.5), percentile(hostMs, 0.95), percentile(plainMs, 0.5),
                percentile(plainMs, 0.95), percentile(ownMs, 0.5), percentile(ownMs, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t clicks = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 100;
    Clicks microphoneClicks, systemClicks;
    Detector hostMicrophone(microphoneClicks, clicks), hostSystem(systemClicks, clicks);
    Detector plainMicrophone(microphoneClicks, clicks), plainSystem(systemClicks, clicks);

    Host host(hostMicrophone, hostSystem);
    MacSonvarCpp sonvar;
    sonvar.setConsoleLogLevel(ConsoleLogLevel::Warning);
    sonvar.setDelegate(&host);
    if (!startCapture(sonvar)) {
        std::fprintf(stderr, "bench_latency: capture did not start\n");
        return 1;
    }

    static Plain plain;  // its loop runs until the process ends
    plain.record("audrel_mic", plainMicrophone);
    plain.record("audrel_speakers.monitor", plainSystem);
    plain.play("audrel_mic_feed", microphoneClicks);
    plain.play("audrel_speakers", systemClicks);

    // Clicks are paced by the clock, after the players have settled: the spacing keeps each click's
    // arrivals apart from the next one's.
    auto next = Clock::now() + std::chrono::seconds(2);
    for (std::size_t i = 0; i < clicks; ++i) {
        std::this_thread::sleep_until(next);
        plain.click();
        next += kClickInterval;
    }
    std::this_thread::sleep_until(next + std::chrono::milliseconds(500));
    sonvar.setDelegate(nullptr);

    std::scoped_lock lock(microphoneClicks.mutex, systemClicks.mutex);
    report("microphone", std::min(clicks, microphoneClicks.written.size()), microphoneClicks, hostMicrophone, plainMicrophone);
    report("system_audio", std::min(clicks, systemClicks.written.size()), systemClicks, hostSystem, plainSystem);
    std::fflush(stdout);
    std::_Exit(0);
}
