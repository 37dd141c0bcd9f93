// The example host, run through its launcher as a user would, again and again: the process ends while
// the library's capture threads are still starting, and must end cleanly every time.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "E2eSupport.h"

namespace audrel::e2e {
namespace {

struct LauncherRun {
    std::string output;
    int exitStatus = -1;
};

LauncherRun runLauncher() {
    LauncherRun run;
    // The library's own ThreadSanitizer suppressions live in a symbol the sanitizer does not look up in a
    // shared library, so an instrumented launcher is given them as a file.
    FILE* pipe = ::popen("TSAN_OPTIONS=\"$TSAN_OPTIONS suppressions=" AUDREL_TSAN_SUPPRESSIONS "\" " AUDREL_EXAMPLE_LAUNCHER " 2>&1", "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TEST(ExampleHostLauncher, ExitsZeroAHundredTimesInARowWithTheDeviceListBeforeTheStatus) {
    AudioServer::start();
    TonePlayer microphoneTone("audrel_mic_feed", 440.0, 0.5, 120);
    TonePlayer speakerTone("audrel_speakers", 1000.0, 0.5, 120);
    for (int run = 0; run < 100; ++run) {
        const LauncherRun result = runLauncher();
        ASSERT_EQ(result.exitStatus, 0) << "run " << run << ":\n" << result.output;
        const auto message = result.output.find("Message: [");
        const auto status = result.output.find("Status: {");
        ASSERT_NE(message, std::string::npos) << "run " << run << ":\n" << result.output;
        ASSERT_NE(status, std::string::npos) << "run " << run << ":\n" << result.output;
        EXPECT_LT(message, status) << "run " << run << ":\n" << result.output;
        EXPECT_NE(result.output.find("\"deviceName\":\"Virtual Mic\""), std::string::npos) << result.output;
    }
}

}  // namespace
}  // namespace audrel::e2e
