// Drives every public call of both host interfaces once, under whatever settings the environment holds,
// and prints what reached the host, one line each. The bad-setting test runs it as a child process.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "audrel/MacSonvar.h"
#include "audrel/MacSonvarCpp.h"

namespace {

// One lock for all output, so lines printed from different threads never interleave.
std::mutex printing;

void print(const std::string& line) {
    std::lock_guard lock(printing);
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed at once, so each line appears in order relative to whatever the library itself
    // writes to standard output.
    std::fflush(stdout);
}

class CppHost : public MacSonvarCppDelegate {
public:
    void onMessage(const std::string& message) override { print("cpp devices: " + message); }
    void onStatusMessage(const std::string& message) override { print("cpp status: " + message); }
    void onEvent(const std::string& message, EventLevel level, EventProcess process) override {
        // The C++ interface gives level and process as enumerations, printed here as their integer
        // values.
        print("cpp event: " + std::to_string(static_cast<int>(level)) + " " +
              std::to_string(static_cast<int>(process)) + " " + message);
    }
};

class Host : public MacSonvarDelegate {
public:
    void sonvarWithDidReceiveMicrophoneData(std::span<const float>) override {}
    void sonvarWithDidReceiveSystemAudioData(std::span<const float>) override {}
    void sonvarDidReceiveMessageWithMessage(const std::string& message) override { print("devices: " + message); }
    void sonvarDidReceiveStatusMessageWithMessage(const std::string& message) override {
        print("status: " + message);
    }
    void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                          const std::string& process) override {
        // This interface gives level and process as strings, so they are printed as given.
        print("event: " + level + " " + process + " " + message);
    }
};

// Prints how the stop completed, waiting for it (a stop that never completes shows as "none").
template <class Sonvar>
void stopAndWait(Sonvar& sonvar, const std::string& prefix) {
    // The promise is shared with the callback, so it stays valid however late the library calls
    // it.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    sonvar.stopCapture([done](bool stopped) { done->set_value(stopped); });
    // After ten seconds without a completion, "none" is printed in place of a result.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        print(prefix + "stop: none");
        return;
    }
    print(prefix + "stop: " + (result.get() ? "true" : "false"));
}

}  // namespace

// With the argument "all" the console shows every level, else errors only.
int main(int argc, char** argv) {
    // Only an exact first argument "all" selects every level; any other argument, or none, selects
    // errors only.
    const bool all = argc > 1 && std::string(argv[1]) == "all";
    {
        CppHost host;
        MacSonvarCpp sonvar;
        sonvar.setDelegate(&host);
        sonvar.setConsoleLogLevel(all ? ConsoleLogLevel::All : ConsoleLogLevel::Error);
        // The path's name says it does not exist, so the output shows what the host receives when
        // the log folder is absent.
        sonvar.setLogPath("/nonexistent-audrel-folder");
        sonvar.setSentryUser("probe", "probe@example.com");
        sonvar.getDevices();
        sonvar.getStatus();
        sonvar.startCapture(SystemAudioCaptureMethodCpp::CoreAudioTap,
                            [](bool started) { print(std::string("cpp start: ") + (started ? "true" : "false")); });
        stopAndWait(sonvar, "cpp ");
        // Cleared before the host goes out of scope, so no later callback reaches it.
        sonvar.setDelegate(nullptr);
    }
    {
        // This interface takes the delegate as a shared pointer.
        auto host = std::make_shared<Host>();
        MacSonvar sonvar;
        sonvar.setDelegate(host);
        sonvar.setConsoleLogLevel(all ? "all" : "error");
        // No email is given here, unlike the call to the C++ interface.
        sonvar.setupSentryUser("probe", std::nullopt);
        sonvar.getDevices();
        sonvar.getStatus();
        sonvar.startCapture(1, [](bool started) { print(std::string("start: ") + (started ? "true" : "false")); });
        stopAndWait(sonvar, "");
    }
    print("done");
    return 0;
}
