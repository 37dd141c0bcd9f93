// A host of libaudrel.so through its public C++ interface only: captures both channels for a given time
// and prints how many blocks each delivered, so that a process-level measurement (CPU time, context
// switches, peak memory, e.g. /usr/bin/time -v) covers exactly what a real host pays. With --idle it
// makes the library's object and installs its delegate, but does not capture. With --rss it reads its
// own resident memory (VmRSS) idle, after a device list, and again at the end of the capture.
//
//   bench_capture_host [--idle | --rss] [--screen] <seconds>
//
// The audio server is the one PULSE_SERVER names.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "StartCapture.h"
#include "audrel/MacSonvarCpp.h"

namespace {

class CountingHost final : public MacSonvarCppDelegate {
public:
    void onMicrophoneData(const float* samples, size_t count) override {
        if (count) sink.store(samples[count - 1], std::memory_order_relaxed);
        microphone.fetch_add(1, std::memory_order_relaxed);
    }
    void onSystemAudioData(const float* samples, size_t count) override {
        if (count) sink.store(samples[count - 1], std::memory_order_relaxed);
        systemAudio.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<unsigned long long> microphone{0};
    std::atomic<unsigned long long> systemAudio{0};
    std::atomic<float> sink{0};
};

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    bool idle = false;
    bool rss = false;
    bool screen = false;
    double seconds = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--idle") {
            idle = true;
        } else if (arg == "--rss") {
            rss = true;
        } else if (arg == "--screen") {
            screen = true;
        } else {
            seconds = std::atof(argv[i]);
        }
    }
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: bench_capture_host [--idle | --rss] [--screen] <seconds>\n");
        return 2;
    }

    CountingHost host;
    MacSonvarCpp sonvar;
    sonvar.setConsoleLogLevel(ConsoleLogLevel::Warning);
    sonvar.setDelegate(&host);
    long idleKiB = 0;
    if (rss) {
        sonvar.getDevices();
        idleKiB = residentKiB();
    }
    if (!idle) {
        if (!startCapture(sonvar, screen ? SystemAudioCaptureMethodCpp::ScreenCapture
                                         : SystemAudioCaptureMethodCpp::CoreAudioTap)) {
            std::fprintf(stderr, "bench_capture_host: capture did not start\n");
            return 1;
        }
    }
    // The run's length is what is measured: it waits for the clock.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (rss) std::printf("idle_rss_kib=%ld capturing_rss_kib=%ld\n", idleKiB, residentKiB());
    if (!idle) {
        auto stopped = std::make_shared<std::promise<bool>>();
        sonvar.stopCapture([stopped](bool ok) { stopped->set_value(ok); });
        (void)stopped->get_future().wait_for(std::chrono::seconds(10));
    }
    std::printf("microphone_blocks=%llu system_audio_blocks=%llu\n", host.microphone.load(), host.systemAudio.load());
    std::fflush(stdout);
    // The library's engine lives until the process ends; nothing is left to tidy.
    std::_Exit(0);
}
