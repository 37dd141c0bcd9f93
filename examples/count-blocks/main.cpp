// A host of one's own: counts the blocks of both channels for a few seconds.
//   count_blocks [seconds]   (default 5)
#include <audrel/MacSonvarCpp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

class BlockCounter : public MacSonvarCppDelegate {
public:
    // Called on the library's sample threads: count and return at once.
    void onMicrophoneData(const float*, size_t) override { ++microphoneBlocks; }
    void onSystemAudioData(const float*, size_t) override { ++systemAudioBlocks; }

    std::atomic<long> microphoneBlocks{0};
    std::atomic<long> systemAudioBlocks{0};
};

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    BlockCounter counter;  // outlives the MacSonvarCpp below
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&counter);
    sonvar.startCapture(SystemAudioCaptureMethodCpp::CoreAudioTap, [](bool started) {
        std::cout << "capture " << (started ? "started" : "failed to start") << std::endl;
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));

    auto stopped = std::make_shared<std::promise<bool>>();
    auto result = stopped->get_future();
    sonvar.stopCapture([stopped](bool ok) { stopped->set_value(ok); });
    result.wait_for(std::chrono::seconds(5));
    // One write: the library logs to the same standard output from its own threads.
    std::cout << ("microphone blocks: " + std::to_string(counter.microphoneBlocks) +
                  ", system audio blocks: " + std::to_string(counter.systemAudioBlocks) + "\n")
              << std::flush;
    return 0;
}
