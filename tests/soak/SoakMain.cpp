// Captures both channels through the engine for a given time and checks that no block went missing or
// came twice: each channel's block count must match its capture time within one block.
//
//   audrel_soak <seconds> [tap|screen]   system audio through the process tap (default) or the
//                                        screen-capture stream; the server is the one PULSE_SERVER names
#include <algorithm>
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

#include "capturing/system_audio/CoreAudioTapCapture.h"
#include "capturing/system_audio/SCKAudioCapture.h"
#include "platform/Platform.h"
#include "sonvar/Sonvar.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBlocksPerSecond = 48000.0 / 512.0;

// One channel's tally. Blocks arrive in bursts (a server fragment may carry two or three), so the first and
// the last arrival alone misjudge the count by a block or two. Each block's lateness against the clock of a
// gapless stream, arrival minus (index × block period), only grows by jitter; its floor moves by one block
// period for each block lost (up) or doubled (down). The floor is taken per 10 s window and the first window
// is compared with the last.
struct Tally {
    static constexpr double kWindowSeconds = 10;

    void add(std::size_t samples) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (blocks_ == 0) first_ = now;
        const double since = std::chrono::duration<double>(now - first_).count();
        const double lateness = since - static_cast<double>(blocks_) / kBlocksPerSecond;
        const auto window = static_cast<std::size_t>(since / kWindowSeconds);
        if (window >= floors_.size()) floors_.resize(window + 1, Window{});
        floors_[window].floor = std::min(floors_[window].floor, lateness);
        ++floors_[window].blocks;
        last_ = since;
        ++blocks_;
        if (samples != 512) ++wrongLength_;
    }

    struct Result {
        std::uint64_t blocks = 0, wrongLength = 0;
        double seconds = 0;        // first arrival to last
        double drift = 0;          // blocks: last window's floor against the first's (+ lost, - doubled)
        double worstDrift = 0;     // the largest such excursion in any window
    };
    Result result() const {
        std::lock_guard lock(mutex_);
        Result r{blocks_, wrongLength_, last_};
        // A window with few blocks (the run's tail) has no reliable floor: it joins the one before.
        std::vector<double> floors;
        for (const Window& w : floors_) {
            if (w.blocks == 0) continue;
            if (w.blocks < kWindowSeconds * kBlocksPerSecond / 2 && !floors.empty())
                floors.back() = std::min(floors.back(), w.floor);
            else
                floors.push_back(w.floor);
        }
        if (floors.empty()) return r;
        for (double f : floors) {
            const double d = (f - floors.front()) * kBlocksPerSecond;
            if (std::abs(d) > std::abs(r.worstDrift)) r.worstDrift = d;
        }
        r.drift = (floors.back() - floors.front()) * kBlocksPerSecond;
        return r;
    }

  private:
    mutable std::mutex mutex_;
    std::uint64_t blocks_ = 0, wrongLength_ = 0;
    Clock::time_point first_;
    double last_ = 0;
    struct Window {
        double floor = INFINITY;
        std::uint64_t blocks = 0;
    };
    std::vector<Window> floors_;
};

class SoakDelegate final : public MacSonvarDelegate {
  public:
    void sonvarWithDidReceiveMicrophoneData(std::span<const float> s) override { mic.add(s.size()); }
    void sonvarWithDidReceiveSystemAudioData(std::span<const float> s) override { system.add(s.size()); }
    void sonvarDidReceiveMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveStatusMessageWithMessage(const std::string& m) override { std::printf("status: %s\n", m.c_str()); }
    void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                          const std::string& process) override {
        if (level != "info") std::printf("event: %s %s %s\n", level.c_str(), process.c_str(), message.c_str());
    }
    Tally mic, system;
};

bool report(const char* name, const Tally& tally, double seconds) {
    const auto r = tally.result();
    if (r.blocks == 0) {
        std::printf("%-12s no blocks\n", name);
        return false;
    }
    // Half a block: one block lost or doubled moves the floor by a whole one; jitter moves it by far less.
    const bool ok = std::abs(r.drift) <= 0.5 && std::abs(r.worstDrift) <= 0.5 && r.wrongLength == 0 &&
                    static_cast<double>(r.blocks) >= (seconds - 1) * kBlocksPerSecond;
    std::printf("%-12s %llu blocks in %.1f s, count off by %+.2f blocks (worst window %+.2f), %llu of a wrong "
                "length: %s\n",
                name, static_cast<unsigned long long>(r.blocks), r.seconds, r.drift, r.worstDrift,
                static_cast<unsigned long long>(r.wrongLength), ok ? "ok" : "FAILED");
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
                    static_cast<unsigned long long>(delegate->mic.result().blocks),
                    static_cast<unsigned long long>(delegate->system.result().blocks));
        std::fflush(stdout);
    }
    std::this_thread::sleep_until(until);
    engine.sendStatus();

    std::promise<bool> stopped;
    engine.stopCapture([&stopped](bool ok) { stopped.set_value(ok); });
    auto stopResult = stopped.get_future();
    const bool stopAnswered = stopResult.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Counted before anything still in flight after the stop could change the tallies.
    const bool mic = report("microphone", delegate->mic, seconds);
    const bool system = report("system audio", delegate->system, seconds);
    if (!stopAnswered) std::printf("the stop did not answer\n");
    std::fflush(stdout);
    std::_Exit(mic && system && stopAnswered ? 0 : 1);
}
