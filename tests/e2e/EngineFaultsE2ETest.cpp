#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "E2eSupport.h"
#include "TestSystemSources.h"
#include "platform/Platform.h"
#include "platform/pulse/PulseConnection.h"
#include "sonvar/Sonvar.h"

// The engine against the private server while the server and its devices misbehave. The microphone is
// the real source; system audio is a test source (no system-audio back end captures from this server).
namespace audrel::e2e {
namespace {

using testing::TapSource;
using platform::pulse::PulseConnection;

// Makes `name` the server's default input and waits for the server's answer. One request on this process's
// own connection, not a pactl program per switch: starting programs on a loaded machine (or from an
// instrumented process) can take longer than the pace a test wants.
bool setDefaultSource(const std::string& name) {
    struct Request {
        PulseConnection& connection = PulseConnection::shared();
        bool answered = false;
        bool succeeded = false;
    } request;
    const auto deadline = std::chrono::steady_clock::now() + PulseConnection::requestTimeout;
    request.connection.withContext(deadline, [&](pa_context* context) {
        if (context == nullptr) return;
        const auto answered = [](pa_context*, int ok, void* data) {
            auto* r = static_cast<Request*>(data);
            r->answered = true;
            r->succeeded = ok != 0;
            r->connection.notifyLocked();
        };
        pa_operation* operation = pa_context_set_default_source(context, name.c_str(), answered, &request);
        if (operation == nullptr) return;
        // Unanswered by the deadline: cancelled, so the callback never runs after `request` is gone.
        if (!request.connection.waitLocked(deadline, [&] { return request.answered; })) pa_operation_cancel(operation);
        pa_operation_unref(operation);
    });
    return request.succeeded;
}

// Counts blocks and keeps every event as "level:process:message".
class HostDelegate final : public MacSonvarDelegate {
  public:
    void sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) override { mic.add(samples.size()); }
    void sonvarWithDidReceiveSystemAudioData(std::span<const float>) override {}
    void sonvarDidReceiveMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveStatusMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                          const std::string& process) override {
        events.add(level + ":" + process + ":" + message);
    }

    Recorder<std::size_t> mic;
    Recorder<std::string> events;
};

class EngineFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        engine = Sonvar::makeForTesting();
        for (BridgeWriter* writer : {&engine->audioStreamer(), &engine->microphoneStreamer(),
                                     &engine->deviceListWriter(), &engine->statusWriter(), &engine->eventWriter()})
            writer->setDelegate(delegate);
    }
    void TearDown() override {
        AudioServer::start();
        (void)stop();
        AudioServer::pactl("set-default-source audrel_mic");
    }

    // Starts and waits for the completion and `blocks` further microphone blocks; false when either
    // does not come.
    bool startAndCapture(std::size_t blocks = 5) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        engine->startCapture(tap, [done](bool running) { done->set_value(running); });
        if (result.wait_for(10s) != std::future_status::ready || !result.get()) return false;
        return capturesMore(blocks);
    }
    bool capturesMore(std::size_t blocks = 5) { return delegate->mic.waitForCount(delegate->mic.size() + blocks, 10s); }
    std::optional<bool> stop() { return stopCaptureAndWait(*engine); }
    std::size_t eventCount(const std::string& entry) const {
        const auto all = delegate->events.values();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), entry));
    }

    // The server announces the new default to no one the test can wait on: ask until it shows.
    static bool defaultInputBecomes(const std::string& uid) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const auto device = platform::captureSystem().defaultAudioDevice();
            if (device && device->uniqueID() == uid) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
    }

    // Ends the server at once, as a crash would: no goodbye to its clients.
    std::shared_ptr<HostDelegate> delegate = std::make_shared<HostDelegate>();
    std::shared_ptr<TapSource> tap = std::make_shared<TapSource>();
    std::shared_ptr<Sonvar> engine;
};

TEST_F(EngineFaults, ServerKilledAndRestartedDuringCaptureTwentyTimes) {
    ASSERT_TRUE(startAndCapture());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(AudioServer::kill());
        ASSERT_NO_FATAL_FAILURE(AudioServer::start());
        // The stop answers (whatever the microphone made of the lost server) and the next start captures.
        ASSERT_TRUE(stop().has_value()) << "the stop hung";
        ASSERT_TRUE(startAndCapture()) << "no capture after the server came back";
    }
    const auto status = engine->state();
    EXPECT_EQ(status.microphoneCaptureState.status, AudioCaptureStateType::running);
}

TEST_F(EngineFaults, RemovingTheDeviceInUseIsReportedAndTheNextStartCapturesAgain) {
    const auto module = AudioServer::loadModule(
        "module-remap-source source_name=audrel_tmp_mic master=audrel_mic_feed.monitor channels=1 channel_map=mono");
    AudioServer::pactl("set-default-source audrel_tmp_mic");
    ASSERT_TRUE(defaultInputBecomes("audrel_tmp_mic"));
    ASSERT_TRUE(startAndCapture());
    AudioServer::unloadModule(module);
    EXPECT_TRUE(delegate->events.waitUntil([](auto& all) {
        return std::count(all.begin(), all.end(),
                          "warning:MicrophoneAudioCapture:Disconnected device with ID audrel_tmp_mic that was in use") == 1;
    }, 10s));
    ASSERT_TRUE(stop().has_value()) << "the stop hung";
    AudioServer::pactl("set-default-source audrel_mic");
    EXPECT_TRUE(startAndCapture()) << "no capture on the remaining microphone";
}

TEST_F(EngineFaults, DefaultInputSwitchedThirtyTimesInThreeSecondsRestartsOneAtATimeAndKeepsCapturing) {
    ASSERT_TRUE(startAndCapture());
    const std::size_t before = delegate->events.size();
    // The switches are the stimulus, paced by the clock; nothing waits on them.
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(setDefaultSource(i % 2 ? "audrel_mic" : "audrel_mic2")) << "switch " << i;
        std::this_thread::sleep_until(begin + (i + 1) * 100ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3500ms);
    // The last switch went to audrel_mic2; the last restart that ran reported its outcome.
    ASSERT_TRUE(delegate->events.waitUntil([&](auto& all) {
        return std::any_of(all.begin() + static_cast<long>(before), all.end(), [](const std::string& e) {
            return e.find("Input device changed from") != std::string::npos;
        });
    }, 10s));
    EXPECT_TRUE(capturesMore(50)) << "capture stopped after the switches";

    // Restarts never overlap: each start of the microphone is preceded by the stop of the previous run.
    int running = 1, restarts = 0;
    const auto all = delegate->events.values();
    for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i] == "info:MicrophoneAudioCapture:Stopping microphone capture") --running, ++restarts;
        if (all[i] == "info:MicrophoneAudioCapture:Starting microphone capture") ++running;
        EXPECT_GE(running, 0) << "at event " << i;
        EXPECT_LE(running, 1) << "two restarts overlapped at event " << i;
    }
    EXPECT_EQ(eventCount("info:MicrophoneAudioCapture:mic_restart_failed"), 0u);
    EXPECT_GE(restarts, 1);
    std::printf("[e2e] 30 default switches gave %d restarts\n", restarts);
}

}  // namespace
}  // namespace audrel::e2e
