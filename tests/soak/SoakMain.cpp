// Captures both channels through the engine for a given time and checks that no block went missing or
// came twice: each channel's block count must match its capture time within one block.
//
//   audrel_soak <seconds> [tap|screen]   system audio through the process tap (default) or the
//                                        screen-capture stream; the server is the one PULSE_SERVER names
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <pulse/error.h>
#include <pulse/simple.h>

#include "capturing/system_audio/CoreAudioTapCapture.h"
#include "capturing/system_audio/SCKAudioCapture.h"
#include "platform/Platform.h"
#include "sonvar/Sonvar.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBlocksPerSecond = 48000.0 / 512.0;

// The time every tally's windows count from, so that a channel's windows and its reference's cover the same
// stretch of time.
const Clock::time_point kOrigin = Clock::now();

// One stream's tally. Blocks arrive in bursts (a server fragment may carry two or three), so the first and
// the last arrival alone misjudge the count by a block or two. Each arrival's lateness against the clock of
// a gapless stream, arrival minus audio received before it, only grows by jitter; its floor moves by one
// block period for each block lost (up) or doubled (down). The floor is taken per 10 s window.
class Tally {
  public:
    static constexpr double kWindowSeconds = 10;

    // A block from the library.
    void addBlock(std::size_t samples) {
        std::lock_guard lock(mutex_);
        record(1.0 / kBlocksPerSecond);
        ++blocks_;
        if (samples != 512) ++wrongLength_;
    }
    // Audio from the reference stream.
    void addAudio(double seconds) {
        std::lock_guard lock(mutex_);
        record(seconds);
    }

    std::uint64_t blocks() const {
        std::lock_guard lock(mutex_);
        return blocks_;
    }
    std::uint64_t wrongLength() const {
        std::lock_guard lock(mutex_);
        return wrongLength_;
    }
    double seconds() const {  // first arrival to last
        std::lock_guard lock(mutex_);
        return last_;
    }
    // Each window's floor, in blocks, against the first window's; NaN for a window that saw nothing.
    std::vector<double> drift() const {
        std::lock_guard lock(mutex_);
        std::vector<double> out;
        const double* first = nullptr;
        for (const Window& w : windows_) {
            if (!first && w.arrivals > 0) first = &w.floor;
            out.push_back(first && w.arrivals > 0 ? (w.floor - *first) * kBlocksPerSecond : NAN);
        }
        return out;
    }

  private:
    void record(double audio) {
        const auto now = Clock::now();
        if (!started_) first_ = now, started_ = true;
        const double since = std::chrono::duration<double>(now - first_).count();
        const double lateness = since - audio_;
        const auto window = static_cast<std::size_t>(std::chrono::duration<double>(now - kOrigin).count() / kWindowSeconds);
        if (window >= windows_.size()) windows_.resize(window + 1);
        windows_[window].floor = std::min(windows_[window].floor, lateness);
        ++windows_[window].arrivals;
        last_ = since;
        audio_ += audio;
    }

    struct Window {
        double floor = INFINITY;
        std::uint64_t arrivals = 0;
    };
    mutable std::mutex mutex_;
    bool started_ = false;
    Clock::time_point first_;
    double audio_ = 0, last_ = 0;
    std::uint64_t blocks_ = 0, wrongLength_ = 0;
    std::vector<Window> windows_;
};

// A plain record stream on the same source. The server's clock runs a little apart from this machine's
// (its virtual speakers were measured up to 0.01 % fast: tens of blocks an hour), so a channel's floor is
// also compared with this stream's.
class Reference {
  public:
    Reference(const char* source, pa_sample_format_t format, std::uint32_t rate, std::uint8_t channels) {
        const pa_sample_spec spec{format, rate, channels};
        const auto fragment = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
        const pa_buffer_attr attr{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, fragment};
        int error = 0;
        stream_ = pa_simple_new(nullptr, "audrel_soak", PA_STREAM_RECORD, source, "reference", &spec, nullptr,
                                &attr, &error);
        if (!stream_) {
            std::printf("no reference stream on %s: %s\n", source, pa_strerror(error));
            return;
        }
        const double bytesPerSecond = static_cast<double>(pa_bytes_per_second(&spec));
        thread_ = std::thread([this, fragment, bytesPerSecond] {
            std::vector<char> buffer(fragment);
            while (!stop_ && pa_simple_read(stream_, buffer.data(), buffer.size(), nullptr) == 0)
                tally.addAudio(static_cast<double>(buffer.size()) / bytesPerSecond);
        });
    }
    ~Reference() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (stream_) pa_simple_free(stream_);
    }
    bool ok() const { return stream_ != nullptr; }

    Tally tally;

  private:
    pa_simple* stream_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SoakDelegate final : public MacSonvarDelegate {
  public:
    void sonvarWithDidReceiveMicrophoneData(std::span<const float> s) override { mic.addBlock(s.size()); }
    void sonvarWithDidReceiveSystemAudioData(std::span<const float> s) override { system.addBlock(s.size()); }
    void sonvarDidReceiveMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveStatusMessageWithMessage(const std::string& m) override { std::printf("status: %s\n", m.c_str()); }
    void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                          const std::string& process) override {
        if (level != "info") std::printf("event: %s %s %s\n", level.c_str(), process.c_str(), message.c_str());
    }
    Tally mic, system;
};

bool report(const char* name, const Tally& tally, const Tally& reference, double seconds) {
    const auto blocks = tally.blocks();
    if (blocks == 0) {
        std::printf("%-12s no blocks\n", name);
        return false;
    }
    // Two views of the same count, over the windows both streams saw (the last may be partial): against
    // the wall clock, which the server's clock may drift from, and against the plain stream, which may
    // itself overrun on a loaded machine. A lost or doubled block moves both by a whole block.
    struct View {
        double last = 0, worst = 0;
        void add(double d) {
            last = d;
            if (std::abs(d) > std::abs(worst)) worst = d;
        }
        bool ok() const { return std::abs(last) <= 0.5 && std::abs(worst) <= 0.5; }  // half a block
    } wall, plain, server;
    const auto ours = tally.drift(), theirs = reference.drift();
    bool any = false;
    for (std::size_t i = 0; i + 1 < std::min(ours.size(), theirs.size()); ++i) {
        if (std::isnan(ours[i]) || std::isnan(theirs[i])) continue;
        any = true;
        wall.add(ours[i]);
        plain.add(ours[i] - theirs[i]);
        server.add(theirs[i]);
    }
    const bool ok = any && (wall.ok() || plain.ok()) && tally.wrongLength() == 0 &&
                    static_cast<double>(blocks) >= (seconds - 1) * kBlocksPerSecond;
    std::printf("%-12s %llu blocks in %.1f s, count off by %+.2f blocks against the clock (worst window %+.2f) "
                "and %+.2f against a plain stream (worst %+.2f; the plain stream moved %+.2f against the clock), "
                "%llu of a wrong length: %s\n",
                name, static_cast<unsigned long long>(blocks), tally.seconds(), wall.last, wall.worst, plain.last,
                plain.worst, server.last, static_cast<unsigned long long>(tally.wrongLength()), ok ? "ok" : "FAILED");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3600;
    const bool screen = argc > 2 && std::string(argv[2]) == "screen";
    audrel::platform::selectBackend(audrel::platform::BackendKind::pulse);
    auto& engine = audrel::Sonvar::instance();
    auto delegate = std::make_shared<SoakDelegate>();
    for (audrel::BridgeWriter* writer : {&engine.audioStreamer(), &engine.microphoneStreamer(),
                                         &engine.deviceListWriter(), &engine.statusWriter(), &engine.eventWriter()})
        writer->setDelegate(delegate);
    engine.setConsoleLogLevel(audrel::Sonvar::ConsoleLogLevel::warning);
    // The sources the library records on the project's private server: its default microphone and the
    // monitor of its speakers, each in its own format.
    Reference micReference("audrel_mic", PA_SAMPLE_FLOAT32LE, 48000, 1);
    Reference systemReference("audrel_speakers.monitor", PA_SAMPLE_S16LE, 44100, 2);
    if (!micReference.ok() || !systemReference.ok()) return 2;

    std::promise<bool> started;
    std::shared_ptr<audrel::SystemAudioCapture> source;
    if (screen)
        source = std::make_shared<audrel::SCKAudioCapture>();
    else
        source = std::make_shared<audrel::CoreAudioTapCapture>();
    engine.startCapture(std::move(source),
                        [&started](bool running) { started.set_value(running); });
    auto startResult = started.get_future();
    if (startResult.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !startResult.get()) {
        std::printf("capture did not start\n");
        engine.sendStatus();
        return 2;
    }
    std::printf("capturing both channels for %.0f s (system audio: %s)\n", seconds, screen ? "screen" : "tap");
    // The run's length is the point of the program: it waits for the clock, not for an event.
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto next = Clock::now() + std::chrono::minutes(1); next < until; next += std::chrono::minutes(1)) {
        std::this_thread::sleep_until(next);
        std::printf("... %llu microphone and %llu system-audio blocks\n",
                    static_cast<unsigned long long>(delegate->mic.blocks()),
                    static_cast<unsigned long long>(delegate->system.blocks()));
        std::fflush(stdout);
    }
    std::this_thread::sleep_until(until);
    engine.sendStatus();

    std::promise<bool> stopped;
    engine.stopCapture([&stopped](bool ok) { stopped.set_value(ok); });
    auto stopResult = stopped.get_future();
    const bool stopAnswered = stopResult.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Counted before anything still in flight after the stop could change the tallies.
    const bool mic = report("microphone", delegate->mic, micReference.tally, seconds);
    const bool system = report("system audio", delegate->system, systemReference.tally, seconds);
    if (!stopAnswered) std::printf("the stop did not answer\n");
    std::fflush(stdout);
    std::_Exit(mic && system && stopAnswered ? 0 : 1);
}
