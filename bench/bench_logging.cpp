// The cost of one log line on the calling thread (capture queues log from their own threads).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "logging/NuvraLogger.h"

using namespace audrel;

namespace {

// Builds the logger on a given console stream, with the real wall clock as its source of
// timestamps.
class BenchLogger : public NuvraLogger {
  public:
    explicit BenchLogger(std::FILE* console)
        : NuvraLogger(console, [] { return std::chrono::system_clock::now(); }) {}
    ~BenchLogger() override = default;
};

struct Setup {
    // The console is /dev/null, so console lines are still formatted and written but never shown;
    // mkdtemp fills in the XXXXXX of `pattern` in place and returns that buffer as the folder.
    Setup() : console(std::fopen("/dev/null", "w")) {
        std::string pattern = (std::filesystem::temp_directory_path() / "audrel-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    // Removes the folder together with every log file written into it.
    ~Setup() {
        std::fclose(console);
        std::filesystem::remove_all(folder);
    }
    std::FILE* console;
    std::filesystem::path folder;
};

// Every benchmark logs this same line, so their timings differ only in where the line goes.
const std::string message = "Process tap started for the default output device (48000 Hz, 1 channel)";

// One info line per iteration; SetItemsProcessed makes the report show lines per second.
void logLines(benchmark::State& state, BenchLogger& logger) {
    for (auto _ : state) logger.log(message, LogLevel::info, NuvraLog::NuvraProcess::systemAudioCapture);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

static void BM_LogToConsole(benchmark::State& state) {
    Setup setup;
    BenchLogger logger(setup.console);
    logLines(state, logger);
}
BENCHMARK(BM_LogToConsole);

static void BM_LogWithConsoleSilenced(benchmark::State& state) {
    Setup setup;
    BenchLogger logger(setup.console);
    // With no console level, console output is turned off and the loop times whatever the logger
    // still does for the line.
    logger.setConsoleLogLevel(std::nullopt);
    logLines(state, logger);
}
BENCHMARK(BM_LogWithConsoleSilenced);

// Console and file, rotations included as they fall due.
static void BM_LogToConsoleAndFile(benchmark::State& state) {
    Setup setup;
    BenchLogger logger(setup.console);
    // Turns on the file log in the temporary folder, which Setup's destructor deletes afterwards.
    logger.setLogPath(setup.folder.string());
    logLines(state, logger);
}
BENCHMARK(BM_LogToConsoleAndFile);

static void BM_LogBelowTheFrontEndThreshold(benchmark::State& state) {
    Setup setup;
    BenchLogger logger(setup.console);
    // A debug line on a logger left at its default settings, timed the same way as the info lines
    // above.
    for (auto _ : state) logger.log(message, LogLevel::debug, NuvraLog::NuvraProcess::systemAudioCapture);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogBelowTheFrontEndThreshold);
