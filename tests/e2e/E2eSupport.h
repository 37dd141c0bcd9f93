#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <cstddef>
#include <vector>

#include "Recorder.h"

namespace audrel::e2e {

using namespace std::chrono_literals;
inline constexpr auto kTimeout = 5s;
inline constexpr int kRate = 48000;

// The private server of the test fixture (scripts/audio-server).
struct AudioServer {
    // The fixture's server folder; others are private servers of single tests.
    static const std::string& fixtureDir();
    // Points this process's clients at the server of `dir`; only before any thread starts.
    static void exportEnvironment(const std::string& dir = fixtureDir());
    static void start(const std::string& dir = fixtureDir());
    static void stop(const std::string& dir = fixtureDir());
    // Ends the server abruptly (SIGKILL), as a crash would; on purpose, so the next start is noted.
    static void kill(const std::string& dir = fixtureDir());
    // Runs pactl against the server; returns its standard output, fails the test on a non-zero exit.
    static std::string pactl(const std::string& arguments);
    // Loads a module and returns its index; unloadModule takes it back out.
    static std::string loadModule(const std::string& arguments);
    static void unloadModule(const std::string& index);
    // Loads a null sink "audrel_tmp_speakers" (described "OtherSpeakers") at 48 kHz; returns its module.
    static std::string loadOtherSpeakers(int channels);
};


// Stops the engine's capture and waits for the completion's value; nothing when it never comes.
template <class Engine>
std::optional<bool> stopCaptureAndWait(Engine& engine) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    engine.stopCapture([done](bool stopped) { done->set_value(stopped); });
    if (result.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// Plays a sine tone into a sink for as long as the object lives (a child process group of our own).
class TonePlayer {
public:
    TonePlayer(const std::string& sink, double frequency, double amplitude, int seconds = 30);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

private:
    pid_t pid_ = -1;
};

// Frequency by zero crossings (interpolated), over a clean stretch of a tone.
double estimateFrequency(std::span<const float> samples, int rate = kRate);
double rms(std::span<const float> samples);
double decibels(double ratio);

// How a run of captured blocks matches a played tone, judged block by block from the first of
// `settle` consecutive blocks carrying the tone, so that the onset and a rare scheduling glitch of the
// shared machine do not decide the outcome.
struct ToneMatch {
    std::size_t blocks = 0;          // judged blocks
    double medianFrequency = 0;      // Hz
    double medianLevel = 0;          // dB relative to the played RMS
    double fractionWithinBounds = 0; // of blocks within 2 Hz and 1 dB
};
// True once `blocks` holds `wanted` blocks after the tone settled.
bool hasSettledBlocks(const std::vector<std::vector<float>>& blocks, double amplitude, std::size_t wanted,
                      std::size_t settle = 5);
ToneMatch matchTone(const std::vector<std::vector<float>>& blocks, double frequency, double amplitude,
                    std::size_t settle = 5);


}  // namespace audrel::e2e
