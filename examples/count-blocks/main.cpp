// A host of one's own: counts the blocks of both channels for a few seconds and gives their level.
//   count_blocks [seconds]   (default 5)
#include <audrel/MacSonvarCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;

// The library logs to the same standard output from its own threads: a line written in pieces could come
// out with a log line in the middle of it, a single fwrite cannot.
void say(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// One channel's blocks, when the first and the last came (seconds after startCapture) and its peak: a
// channel starts late but then delivers steadily, 48000 / 512 blocks a second.
struct Channel {
    // A channel's next block waits for this call, so only one call at a time writes here.
    void count(Clock::time_point start, const float* samples, size_t size) {
        const double at = std::chrono::duration<double>(Clock::now() - start).count();
        if (blocks++ == 0) firstAt = at;
        lastAt = at;
        float largest = peak;
        for (size_t i = 0; i < size; ++i) largest = std::max(largest, std::fabs(samples[i]));
        peak = largest;
    }
    std::string line(const std::string& name) const {
        char more[80] = "";
        // Silence has no level: log10(0) is -inf, which prints as such.
        if (blocks > 0)
            std::snprintf(more, sizeof more, " from %.2f s to %.2f s, peak %.1f dBFS", firstAt.load(), lastAt.load(),
                          20 * std::log10(peak.load()));
        return name + ": " + std::to_string(blocks) + " blocks" + more;
    }

    std::atomic<long> blocks{0};
    std::atomic<double> firstAt{0};
    std::atomic<double> lastAt{0};
    std::atomic<float> peak{0};  // largest absolute sample, 1 being full scale
};

class BlockCounter : public MacSonvarCppDelegate {
public:
    // Called on the library's sample threads: count and return at once.
    void onMicrophoneData(const float* samples, size_t size) override { microphone.count(start, samples, size); }
    void onSystemAudioData(const float* samples, size_t size) override { systemAudio.count(start, samples, size); }

    Clock::time_point start;  // set before capture starts
    Channel microphone;
    Channel systemAudio;
};

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    BlockCounter counter;  // outlives the MacSonvarCpp below
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&counter);
    counter.start = Clock::now();
    sonvar.startCapture(SystemAudioCaptureMethodCpp::CoreAudioTap, [](bool started) {
        say(std::string("capture ") + (started ? "started" : "failed to start"));
    });
    std::this_thread::sleep_until(counter.start + std::chrono::seconds(seconds));

    auto stopped = std::make_shared<std::promise<bool>>();
    auto result = stopped->get_future();
    sonvar.stopCapture([stopped](bool ok) { stopped->set_value(ok); });
    result.wait_for(std::chrono::seconds(5));
    say(counter.microphone.line("microphone"));
    say(counter.systemAudio.line("system audio"));
    return 0;
}
