// A host of one's own: counts the blocks of both channels for a few seconds.
//   count_blocks [seconds]   (default 5)
#include <audrel/MacSonvarCpp.h>

#include <atomic>
#include <chrono>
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

// One channel's blocks, and when the first and the last came (seconds after startCapture): a channel
// starts late but then delivers steadily, 48000 / 512 blocks a second.
struct Channel {
    void count(Clock::time_point start) {
        const double at = std::chrono::duration<double>(Clock::now() - start).count();
        if (blocks++ == 0) firstAt = at;
        lastAt = at;
    }
    std::string text() const {
        char span[48] = "";
        if (blocks > 0) std::snprintf(span, sizeof span, " from %.2f s to %.2f s", firstAt.load(), lastAt.load());
        return std::to_string(blocks) + span;
    }

    std::atomic<long> blocks{0};
    std::atomic<double> firstAt{0};
    std::atomic<double> lastAt{0};
};

class BlockCounter : public MacSonvarCppDelegate {
public:
    // Called on the library's sample threads: count and return at once.
    void onMicrophoneData(const float*, size_t) override { microphone.count(start); }
    void onSystemAudioData(const float*, size_t) override { systemAudio.count(start); }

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
    say("microphone blocks: " + counter.microphone.text() + ", system audio blocks: " + counter.systemAudio.text());
    return 0;
}
