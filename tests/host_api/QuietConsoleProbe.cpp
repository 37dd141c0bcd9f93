// Its first call into the library sets the console to None; then it sends every command once under
// whatever settings the environment holds. It prints only "done", so any other line on standard output
// came from the library. The bad-setting test runs it as a child process.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include "audrel/MacSonvarCpp.h"

int main() {
    MacSonvarCppDelegate host;
    {
        MacSonvarCpp sonvar;
        sonvar.setConsoleLogLevel(ConsoleLogLevel::None);
        sonvar.setDelegate(&host);
        sonvar.setSentryUser("probe", "probe@example.com");
        sonvar.getDevices();
        sonvar.getStatus();
        sonvar.startCapture(SystemAudioCaptureMethodCpp::CoreAudioTap, {});
        // Waited for: the stop logs before it completes.
        auto stopped = std::make_shared<std::promise<void>>();
        auto done = stopped->get_future();
        sonvar.stopCapture([stopped](bool) { stopped->set_value(); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::puts("stop: none");
        sonvar.setDelegate(nullptr);
    }
    std::puts("done");
    return 0;
}
