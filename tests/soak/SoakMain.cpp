// Captures both channels through the engine for a given time and checks that no block went missing:
// each channel's block count must match the time between its first and last block within one block.
//
//   audrel_soak <seconds> [tap|screen]   system audio through the process tap (default) or the
//                                        screen-capture stream; the server is the one PULSE_SERVER names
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

#include "capturing/system_audio/CoreAudioTapCapture.h"
#include "capturing/system_audio/SCKAudioCapture.h"
#include "platform/Platform.h"
#include "sonvar/Sonvar.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBlocksPerSecond = 48000.0 / 512.0;

// One channel's tally: blocks, the arrival of the first and the last, and blocks of a wrong length.
struct Tally {
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> wrongLength{0};
    std::atomic<Clock::rep> first{0};
    std::atomic<Clock::rep> last{0};

    void add(std::size_t samples) {
        const auto now = Clock::now().time_since_epoch().count();
        if (blocks.fetch_add(1) == 0) first = now;
        last = now;
        if (samples != 512) ++wrongLength;
    }
    // Blocks expected for the time from the first block to the last, counting the first.
    double expected() const {
        const auto span = std::chrono::duration<double>(Clock::duration(last.load() - first.load())).count();
        return 1 + span * kBlocksPerSecond;
    }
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
    const auto blocks = tally.blocks.load();
    if (blocks == 0) {
        std::printf("%-12s no blocks\n", name);
        return false;
    }
    const double expected = tally.expected();
    const double off = static_cast<double>(blocks) - expected;
    const bool ok = std::abs(off) <= 1.0 && tally.wrongLength == 0 &&
                    static_cast<double>(blocks) >= (seconds - 1) * kBlocksPerSecond;
    std::printf("%-12s %llu blocks, %.1f expected from first to last block, off by %+.2f, %llu of a wrong length: %s\n",
                name, static_cast<unsigned long long>(blocks), expected, off,
                static_cast<unsigned long long>(tally.wrongLength.load()), ok ? "ok" : "FAILED");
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
                    static_cast<unsigned long long>(delegate->mic.blocks.load()),
                    static_cast<unsigned long long>(delegate->system.blocks.load()));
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
