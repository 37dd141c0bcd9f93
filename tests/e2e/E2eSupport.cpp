#include "E2eSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace audrel::e2e {

namespace {

const std::string kScript = AUDREL_E2E_SERVER_SCRIPT;
const std::string kDir = AUDREL_E2E_SERVER_DIR;
// Written by the fixture's setup (tests/e2e/audio-fixture); the name must match.
constexpr const char* kFixturePidFile = "fixture.pid";

// Runs a shell command and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {"", -1};
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string script(const std::string& dir, const std::string& command) {
    return kScript + " --dir '" + dir + "' " + command;
}

}  // namespace

const std::string& AudioServer::fixtureDir() { return kDir; }

void AudioServer::exportEnvironment(const std::string& dir) {
    auto [output, status] = run(script(dir, "env"));
    if (status != 0) throw std::runtime_error("audio-server env failed");
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("export ", 0) == 0) line.erase(0, 7);
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
}

// The fixture notes the pid of the server it started and checks at the end that the same one still
// runs. A test that stops the server on purpose forgets the note, and the next start notes its server;
// a start that finds the server gone without a stop leaves the note, so the check catches the loss.
void AudioServer::start(const std::string& dir) {
    auto [output, status] = run(script(dir, "start") + " 2>&1");
    ASSERT_EQ(status, 0) << output;
    const std::filesystem::path note = std::filesystem::path(dir) / kFixturePidFile;
    if (std::filesystem::exists(note)) return;
    auto [pid, pidStatus] = run(script(dir, "pid"));
    ASSERT_EQ(pidStatus, 0) << pid;
    std::ofstream(note) << pid;
}

void AudioServer::stop(const std::string& dir) {
    auto [output, status] = run(script(dir, "stop") + " 2>&1");
    ASSERT_EQ(status, 0) << output;
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(dir) / kFixturePidFile, ignored);
}

void AudioServer::kill(const std::string& dir) {
    std::ifstream pidfile(std::filesystem::path(dir) / "server.pid");
    pid_t pid = 0;
    pidfile >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(dir) / kFixturePidFile, ignored);
}

std::string AudioServer::pactl(const std::string& arguments) {
    auto [output, status] = run("pactl " + arguments + " 2>&1");
    EXPECT_EQ(status, 0) << "pactl " << arguments << ": " << output;
    return output;
}

std::string AudioServer::loadOtherSpeakers(int channels) {
    return loadModule("module-null-sink sink_name=audrel_tmp_speakers rate=48000 channels=" + std::to_string(channels) +
                      " sink_properties=device.description=OtherSpeakers");
}

std::string AudioServer::loadModule(const std::string& arguments) {
    auto index = pactl("load-module " + arguments);
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    return index;
}

void AudioServer::unloadModule(const std::string& index) { pactl("unload-module " + index); }

TonePlayer::TonePlayer(const std::string& sink, double frequency, double amplitude, int seconds) {
    std::ostringstream command;
    // The player runs without shared memory (player.conf, next to the clients' configuration): a killed
    // client whose memory the server had mapped has made the server abort.
    const char* clientConfig = std::getenv("PULSE_CLIENTCONFIG");
    const auto folder = clientConfig ? std::filesystem::path(clientConfig).parent_path() : std::filesystem::path(kDir);
    // A deep playback buffer: the machine is shared, and an underrun would put a gap into the tone.
    command << "sox -q -n -t raw -r " << kRate << " -c 1 -e float -b 32 - synth " << seconds << " sine " << frequency
            << " vol " << amplitude << " | PULSE_CLIENTCONFIG='" << (folder / "player.conf").string()
            << "' pacat --playback --raw -d " << sink << " --format=float32le --rate=" << kRate
            << " --channels=1 --latency-msec=200";
    const std::string text = command.str();
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(text.c_str()), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so that ending it ends the whole pipeline and nothing else.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = ::posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start the tone player";
    }
}

TonePlayer::~TonePlayer() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

double estimateFrequency(std::span<const float> samples, int rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            const double t = (i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0) {
                first = t;
            } else {
                ++crossings;
            }
            last = t;
        }
    }
    if (crossings == 0) return 0;
    return crossings * rate / (last - first);
}

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    return std::sqrt(sum / samples.size());
}

double decibels(double ratio) { return 20 * std::log10(ratio); }

namespace {

// Index of the first of `settle` consecutive blocks that carry the tone, or blocks.size().
std::size_t settledStart(const std::vector<std::vector<float>>& blocks, double amplitude, std::size_t settle) {
    const double loud = amplitude / std::sqrt(2.0) / 2;
    std::size_t run = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        run = rms(blocks[i]) > loud ? run + 1 : 0;
        if (run == settle) return i + 1 - settle;
    }
    return blocks.size();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

bool hasSettledBlocks(const std::vector<std::vector<float>>& blocks, double amplitude, std::size_t wanted,
                      std::size_t settle) {
    return blocks.size() - std::min(blocks.size(), settledStart(blocks, amplitude, settle)) >= wanted;
}

ToneMatch matchTone(const std::vector<std::vector<float>>& blocks, double frequency, double amplitude,
                    std::size_t settle) {
    ToneMatch match;
    const double played = amplitude / std::sqrt(2.0);
    std::vector<double> frequencies, levels;
    std::size_t good = 0;
    for (std::size_t i = settledStart(blocks, amplitude, settle); i < blocks.size(); ++i) {
        const double f = estimateFrequency(blocks[i]);
        const double level = decibels(rms(blocks[i]) / played);
        frequencies.push_back(f);
        levels.push_back(level);
        if (std::abs(f - frequency) <= 2 && std::abs(level) <= 1) ++good;
    }
    match.blocks = frequencies.size();
    match.medianFrequency = median(frequencies);
    match.medianLevel = median(levels);
    match.fractionWithinBounds = match.blocks ? double(good) / match.blocks : 0;
    return match;
}

}  // namespace audrel::e2e
