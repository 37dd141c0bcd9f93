// A minimal host that shows the calling order of the C++ interface. It lives inside the library, which
// exports its `main`; the audrel_example launcher runs it.
#include <iostream>
#include <string>

#include "audrel/Export.h"
#include "audrel/MacSonvarCpp.h"

namespace {

// Callbacks come on several threads, as do the library's console log lines: a line goes out in one write,
// or two threads' lines could interleave mid-line.
void printLine(std::string line, bool flush = true) {
    line += '\n';
    std::cout << line;
    if (flush) std::cout.flush();
}

class MyAudioDelegate : public MacSonvarCppDelegate {
public:
    // Sample lines are frequent: they leave flushing to the stream.
    void onMicrophoneData(const float* /*samples*/, size_t count) override {
        printLine("Received microphone data: " + std::to_string(count) + " samples", false);
    }
    void onSystemAudioData(const float* /*samples*/, size_t count) override {
        printLine("Received system audio data: " + std::to_string(count) + " samples", false);
    }
    void onMessage(const std::string& message) override { printLine("Message: " + message); }
    void onStatusMessage(const std::string& message) override { printLine("Status: " + message); }
    void onEvent(const std::string& message, EventLevel level, EventProcess process) override {
        printLine("Event: message='" + message + "', level=" + std::to_string(static_cast<int>(level)) +
                  ", process=" + std::to_string(static_cast<int>(process)));
    }
};

}  // namespace

AUDREL_EXPORT int main() {
    // The delegate is declared first so that it outlives the MacSonvarCpp, whose destruction ends the
    // callbacks into it.
    MyAudioDelegate delegate;
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&delegate);
    sonvar.startCapture(SystemAudioCaptureMethodCpp::CoreAudioTap, [](bool started) {
        printLine(std::string("Start capture: ") + (started ? "success" : "fail"));
    });
    sonvar.getDevices();
    sonvar.getStatus();
    sonvar.stopCapture([](bool stopped) {
        printLine(std::string("Stop capture: ") + (stopped ? "success" : "fail"));
    });
    return 0;
}
