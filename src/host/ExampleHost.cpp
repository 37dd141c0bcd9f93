// A minimal host that shows the calling order of the C++ interface. It lives inside the library, which
// exports its `main`; the audrel_example launcher runs it.
#include <iostream>

#include "audrel/Export.h"
#include "audrel/MacSonvarCpp.h"

namespace {

class MyAudioDelegate : public MacSonvarCppDelegate {
public:
    // Sample lines are frequent: they leave flushing to the stream.
    void onMicrophoneData(const float* /*samples*/, size_t count) override {
        std::cout << "Received microphone data: " << count << " samples\n";
    }
    void onSystemAudioData(const float* /*samples*/, size_t count) override {
        std::cout << "Received system audio data: " << count << " samples\n";
    }
    void onMessage(const std::string& message) override { std::cout << "Message: " << message << std::endl; }
    void onStatusMessage(const std::string& message) override {
        std::cout << "Status: " << message << std::endl;
    }
    void onEvent(const std::string& message, EventLevel level, EventProcess process) override {
        std::cout << "Event: message='" << message << "', level=" << static_cast<int>(level)
                  << ", process=" << static_cast<int>(process) << std::endl;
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
        std::cout << "Start capture: " << (started ? "success" : "fail") << std::endl;
    });
    sonvar.getDevices();
    sonvar.getStatus();
    sonvar.stopCapture([](bool stopped) {
        std::cout << "Stop capture: " << (stopped ? "success" : "fail") << std::endl;
    });
    return 0;
}
