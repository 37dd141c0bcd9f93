// A host on the real machine: the private server's virtual microphone carries a tone, and the host
// drives the library through its public C++ interface only.
#include <gtest/gtest.h>

#include <memory>

#include "E2eSupport.h"
#include "HostRecorder.h"
#include "audrel/MacSonvarCpp.h"

namespace audrel::host_api {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10000ms;

class HostApiE2E : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::AudioServer::start();
        microphoneTone = std::make_unique<e2e::TonePlayer>("audrel_mic_feed", 440.0, 0.5);
        speakerTone = std::make_unique<e2e::TonePlayer>("audrel_speakers", 1000.0, 0.5);
    }

    // Stops whatever a previous test of this process left running.
    static void stopCapture(MacSonvarCpp& sonvar) {
        Completion stopped;
        sonvar.stopCapture(stopped.callback());
        ASSERT_TRUE(stopped.wait());
    }

    std::unique_ptr<e2e::TonePlayer> microphoneTone;
    std::unique_ptr<e2e::TonePlayer> speakerTone;
};

TEST_F(HostApiE2E, StartCompletesOnTheFirstMicrophoneBlockAndBlocksOf512SamplesFollow) {
    HostRecorder host;
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&host);
    Completion started;
    sonvar.startCapture(SystemAudioCaptureMethodCpp::CoreAudioTap, started.callback());
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(started.values(), std::vector<bool>{true});
    ASSERT_TRUE(host.microphoneBlockSizes.waitForCount(20, kPatience));
    for (const auto size : host.microphoneBlockSizes.values()) EXPECT_EQ(size, 512u);
    EXPECT_TRUE(statusEventually(sonvar, host, [](const std::string& status) {
        return status.find("\"status\":\"running\"") != std::string::npos;
    }));
    // The microphone's own events arrive as informational microphone events.
    EXPECT_TRUE(host.events.waitUntil([](const std::vector<Event>& events) {
        for (const auto& event : events)
            if (event.message == "Started microphone capture" && event.level == EventLevel::Info &&
                event.process == EventProcess::Microphone)
                return true;
        return false;
    }, kPatience));
    stopCapture(sonvar);
}

TEST_F(HostApiE2E, AnEmptyCompletionAndMethodValuesOutsideTheEnumerationStartCaptureNormally) {
    for (const int method : {7, -1, 1}) {
        HostRecorder host;
        MacSonvarCpp sonvar;
        sonvar.setDelegate(&host);
        stopCapture(sonvar);
        host.microphoneBlockSizes.clear();
        sonvar.startCapture(static_cast<SystemAudioCaptureMethodCpp>(method), {});
        EXPECT_TRUE(host.microphoneBlockSizes.waitForCount(10, kPatience)) << "method " << method;
        stopCapture(sonvar);
    }
}

// Repeated trial: the facade goes while capture starts and runs. Capture goes on (a new facade's
// delegate receives blocks without a new start), nothing reaches the old host after the destruction
// returned, and the start completion handed over before is still called.
TEST_F(HostApiE2E, DestroyingTheFacadeDuringCaptureStopsCallbacksButNotCaptureOrTheCompletion) {
    for (int trial = 0; trial < 5; ++trial) {
        {
            MacSonvarCpp stopper;
            stopCapture(stopper);
        }
        HostRecorder oldHost;
        Completion started;
        auto sonvar = std::make_unique<MacSonvarCpp>();
        sonvar->setDelegate(&oldHost);
        sonvar->startCapture(SystemAudioCaptureMethodCpp::CoreAudioTap, started.callback());
        if (trial % 2 == 1) {
            ASSERT_TRUE(oldHost.microphoneBlockSizes.waitForCount(3, kPatience));
        }
        sonvar.reset();
        oldHost.retire();

        ASSERT_TRUE(started.wait()) << "trial " << trial;
        EXPECT_EQ(started.values(), std::vector<bool>{true});
        HostRecorder newHost;
        MacSonvarCpp next;
        next.setDelegate(&newHost);
        EXPECT_TRUE(newHost.microphoneBlockSizes.waitForCount(10, kPatience)) << "trial " << trial;
        EXPECT_EQ(oldHost.afterRetirement.load(), 0) << "trial " << trial;
        stopCapture(next);
    }
}

TEST_F(HostApiE2E, ADelegateReplacedDuringCaptureReceivesNothingOnceTheReplacementReturned) {
    HostRecorder first, second;
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&first);
    Completion started;
    sonvar.startCapture(SystemAudioCaptureMethodCpp::ScreenCapture, started.callback());
    ASSERT_TRUE(first.microphoneBlockSizes.waitForCount(5, kPatience));
    sonvar.setDelegate(&second);
    first.retire();
    ASSERT_TRUE(second.microphoneBlockSizes.waitForCount(10, kPatience));
    sonvar.setDelegate(nullptr);
    second.retire();
    sonvar.getStatus();
    EXPECT_EQ(first.afterRetirement.load(), 0);
    EXPECT_EQ(second.afterRetirement.load(), 0);
    stopCapture(sonvar);
}

}  // namespace
}  // namespace audrel::host_api
