#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "capturing/system_audio/CoreAudioTapCapture.h"
#include "capturing/system_audio/SCKAudioCapture.h"
#include "platform/core/Executor.h"
#include "platform/sim/SimScreen.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

constexpr const char* kCause = "the audio server went away";
constexpr const char* kSpeakers = "test-speakers";

// The real system-audio sources of both methods on the simulated machine, whose audio server goes away
// and comes back during capture.
enum class Method { processTap, screenCapture };

class SonvarServerLoss : public EngineTest, public ::testing::WithParamInterface<Method> {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        machine().connect({kSpeakers, "Test Speakers", {}, {2}});
        flushMainQueue();
        platform::sim::simScreen().reset();
        source = makeSource();
    }

    std::shared_ptr<SystemAudioCapture> makeSource() const {
        if (GetParam() == Method::processTap) return std::make_shared<CoreAudioTapCapture>();
        return std::make_shared<SCKAudioCapture>();
    }
    void TearDown() override {
        EngineTest::TearDown();
        source.reset();
        settle();
    }

    platform::sim::SimMachine& machine() { return microphone.machine(); }

    // One block of system audio, by the method under test.
    void deliverSystemBlock() {
        const std::vector<float> samples(512, 0.5f);
        if (GetParam() == Method::processTap) {
            machine().pushTapSamples<float>(samples);
        } else {
            platform::sim::simScreen().pushSamples<float>(samples);
        }
    }

    // Every listener call, notification and task that the machine's last change set off has run.
    static void settle() {
        for (int pass = 0; pass < 3; ++pass) {
            flushMainQueue();
            ASSERT_TRUE(platform::Executor::shared().waitUntilIdle(kPatience));
        }
    }

    std::string systemError() const { return "System audio capture stopped: " + std::string(kCause); }
    std::string microphoneError() const {
        return "Runtime error during microphone audio capture: Recording failed: " + std::string(kCause);
    }
    std::size_t eventsStartingWith(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& entry : timeline.entries())
            if (entry.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    bool bothDown() const {
        const auto state = engine->state();
        return state.microphoneCaptureState.status == AudioCaptureStateType::idle &&
               state.microphoneCaptureState.hasError && state.systemAudioCaptureState.status == AudioCaptureStateType::idle &&
               state.systemAudioCaptureState.hasError;
    }
    bool nothingCaptures() {
        const auto sources = engine->audioCaptureSources();
        return !source->isRunning() && machine().runningSessionCount() == 0 &&
               platform::sim::simScreen().runningStreamCount() == 0 &&
               std::none_of(sources.begin(), sources.end(), [](const auto& s) { return s->isRunning(); });
    }

    // Starts and waits for the completion that the first microphone block brings.
    void startAndReachMicrophoneBlock() {
        start(source);
        ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
        microphone.deliverBlock();
        ASSERT_TRUE(waitForCompletions(1));
    }

    // Loses the server during dual capture and waits until both channels show it.
    void loseTheServerWhileBothRun() {
        startAndReachSystemAudio(source);
        machine().loseAudioServer(kCause);
        ASSERT_TRUE(eventually([&] { return bothDown(); }));
    }

    std::shared_ptr<SystemAudioCapture> source;
};

TEST_P(SonvarServerLoss, ALostServerStopsBothSourcesWithOneErrorEachAndTheStatusShowsIt) {
    ASSERT_NO_FATAL_FAILURE(loseTheServerWhileBothRun());
    settle();

    EXPECT_FALSE(source->isRunning());
    EXPECT_TRUE(source->awaitsRestart());
    EXPECT_EQ(timeline.count("event:error:SystemAudioCapture:" + systemError()), 1u);
    EXPECT_EQ(eventsStartingWith("event:error:SystemAudioCapture:"), 1u);
    EXPECT_EQ(eventsStartingWith("event:error:MicrophoneAudioCapture:" + microphoneError()), 1u);
    const auto state = engine->state();
    EXPECT_EQ(state.systemAudioCaptureState,
              State<AudioCaptureStateType>(AudioCaptureStateType::idle, true, systemError()));
    EXPECT_EQ(state.microphoneCaptureState,
              State<AudioCaptureStateType>(AudioCaptureStateType::idle, true, microphoneError()));
    // Nothing arrives while the server is away.
    const auto systemBlocks = timeline.count("system");
    deliverSystemBlock();
    microphone.deliverBlock();
    settle();
    EXPECT_EQ(timeline.count("system"), systemBlocks);
}

TEST_P(SonvarServerLoss, TheServerReturningBringsBothChannelsBackWithoutTheHostTwentyTimes) {
    startAndReachSystemAudio(source);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        machine().loseAudioServer(kCause);
        ASSERT_TRUE(eventually([&] { return bothDown(); }));
        machine().restoreAudioServer();
        ASSERT_TRUE(eventually([&] {
            return source->isRunning() && machine().runningSessionCount() == 1;
        }));
        // Four blocks' worth, as the converter may hold some samples back.
        const auto mic = timeline.count("mic");
        const auto system = timeline.count("system");
        microphone.deliverBlock();
        for (int i = 0; i < 4; ++i) deliverSystemBlock();
        ASSERT_TRUE(eventually([&] {
            return timeline.count("mic") > mic && timeline.count("system") > system && microphoneChannelRunning() &&
                   systemChannelRunning();
        }));
        const auto state = engine->state();
        EXPECT_FALSE(state.microphoneCaptureState.hasError);
        EXPECT_FALSE(state.systemAudioCaptureState.hasError);
    }
    // Events reach the host on their own queue, which may trail the blocks.
    EXPECT_TRUE(eventually([&] { return eventsStartingWith("event:error:SystemAudioCapture:") >= 20u; }));
    settle();
    EXPECT_EQ(eventsStartingWith("event:error:SystemAudioCapture:"), 20u);
}

// The server goes away while the system-audio start made at the first microphone block is under way, so
// that start fails: the host hears of it once, and system audio comes back with the server, as the
// microphone does.
TEST_P(SonvarServerLoss, ASystemAudioStartThatFailsAsTheServerGoesComesBackWithTheServer) {
    auto& screen = platform::sim::simScreen();
    std::atomic<bool> lost{false};
    if (GetParam() == Method::processTap) {
        machine().setTapCreatedHook([&] {
            if (!lost.exchange(true)) machine().loseAudioServer(kCause);
        });
    } else {
        screen.holdCompletions(platform::sim::ScreenStep::contentQuery, true);
    }
    startAndReachMicrophoneBlock();
    if (GetParam() == Method::screenCapture) {
        ASSERT_TRUE(screen.waitForHeld(platform::sim::ScreenStep::contentQuery, 1, kPatience));
        machine().loseAudioServer(kCause);
        lost = true;
        screen.holdCompletions(platform::sim::ScreenStep::contentQuery, false);
        ASSERT_TRUE(screen.completeNext(platform::sim::ScreenStep::contentQuery));
    }
    ASSERT_TRUE(eventually([&] { return lost.load() && bothDown(); }));
    ASSERT_TRUE(eventually([&] { return eventsStartingWith("event:error:SystemAudioCapture:") == 1u; }));
    EXPECT_EQ(timeline.count("event:error:SystemAudioCapture:Failure in system audio capture: " +
                             std::string(GetParam() == Method::processTap ? "Failed to start audio device"
                                                                          : "Failed to start capturing system audio")),
              1u);
    EXPECT_FALSE(source->isRunning());

    machine().restoreAudioServer();
    ASSERT_TRUE(eventually([&] { return machine().runningSessionCount() == 1; }));
    const auto system = timeline.count("system");
    microphone.deliverBlock();
    ASSERT_TRUE(eventually([&] { return source->isRunning(); }));
    for (int i = 0; i < 4; ++i) deliverSystemBlock();
    EXPECT_TRUE(eventually([&] {
        return timeline.count("system") > system && microphoneChannelRunning() && systemChannelRunning();
    }));
    settle();
    EXPECT_EQ(eventsStartingWith("event:error:SystemAudioCapture:"), 1u);
    EXPECT_FALSE(engine->state().systemAudioCaptureState.hasError);
    machine().setTapCreatedHook(nullptr);
}

// The microphone is lost between its first block and that block's answer on the main queue: the start is
// answered by the session that replaces it, not by the lost one.
TEST_P(SonvarServerLoss, AStartWhoseMicrophoneIsLostBeforeItsAnswerIsAnsweredWhenTheMicrophoneReturns) {
    start(source);
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    std::promise<void> gone;
    platform::DispatchQueue::main().async([lost = gone.get_future().share()] { lost.wait(); });
    microphone.deliverBlock();
    ASSERT_TRUE(timeline.waitFor("mic", 1));
    machine().loseAudioServer(kCause);
    gone.set_value();
    settle();
    EXPECT_EQ(timeline.count("completion:true") + timeline.count("completion:false"), 0u);
    EXPECT_FALSE(source->isRunning());
    EXPECT_EQ(engine->state().microphoneCaptureState.status, AudioCaptureStateType::idle);

    machine().restoreAudioServer();
    ASSERT_TRUE(eventually([&] { return machine().runningSessionCount() == 1; }));
    microphone.deliverBlock();
    ASSERT_TRUE(waitForCompletions(1));
    EXPECT_TRUE(eventually([&] { return source->isRunning() && microphoneChannelRunning(); }));
    EXPECT_EQ(timeline.count("completion:false"), 0u);
}

TEST_P(SonvarServerLoss, AStopWhileTheServerIsAwayKeepsEverythingStoppedWhenItReturns) {
    ASSERT_NO_FATAL_FAILURE(loseTheServerWhileBothRun());
    settle();
    EXPECT_FALSE(stopAndWait());  // nothing was running
    settle();
    EXPECT_FALSE(source->awaitsRestart());

    machine().restoreAudioServer();
    settle();
    EXPECT_TRUE(nothingCaptures());
    // The channels keep showing the failure.
    const auto state = engine->state();
    EXPECT_EQ(state.systemAudioCaptureState,
              State<AudioCaptureStateType>(AudioCaptureStateType::idle, true, systemError()));
    EXPECT_EQ(state.microphoneCaptureState,
              State<AudioCaptureStateType>(AudioCaptureStateType::idle, true, microphoneError()));
}

// The host's stop and the loss meet at every point of their way; whatever the order, nothing is
// capturing after the server returns.
TEST_P(SonvarServerLoss, AStopRacingTheLossKeepsEverythingStoppedWhenTheServerReturns) {
    for (int trial = 0; trial < 30; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        startAndReachSystemAudio(source);
        auto done = std::make_shared<std::promise<bool>>();
        engine->stopCapture([done](bool stopped) { done->set_value(stopped); });
        machine().loseAudioServer(kCause);
        ASSERT_EQ(done->get_future().wait_for(kPatience), std::future_status::ready);
        settle();
        machine().restoreAudioServer();
        settle();
        ASSERT_TRUE(nothingCaptures());
        // The next trial on an engine and a source of its own.
        engine = Sonvar::makeForTesting();
        installDelegate();
        source = makeSource();
        startRequested = false;
    }
}

INSTANTIATE_TEST_SUITE_P(BothMethods, SonvarServerLoss, ::testing::Values(Method::processTap, Method::screenCapture),
                         [](const auto& info) {
                             return info.param == Method::processTap ? std::string("ProcessTap")
                                                                     : std::string("ScreenCapture");
                         });

}  // namespace
