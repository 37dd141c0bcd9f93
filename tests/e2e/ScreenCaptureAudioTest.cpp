/*
 * Tests system-audio capture by SCKAudioCapture against the private audio server. A TonePlayer
 * plays a tone into a named sink; the fixture's subscription copies every delivered block into a
 * Recorder, and the tests check the blocks' frequency and level. Some tests change the default
 * sink, remove a sink, stop the server, or drive the source through the engine. TearDown stops a
 * running source, cancels the subscription, and restores the server and its default sink.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "E2eSupport.h"
#include "capturing/system_audio/SCKAudioCapture.h"
#include "platform/Platform.h"
#include "sonvar/Sonvar.h"

namespace audrel::e2e {
namespace {

// One amplitude is shared by every player and by the settling check, so the level match is
// measured against what was played.
constexpr double kAmplitude = 0.5;

class ScreenCaptureAudioTest : public ::testing::Test {
protected:
    // Stop errors are swallowed so that teardown still cancels the subscription and restores the
    // server, even after a test that stopped it.
    void TearDown() override {
        if (source->isRunning()) {
            try {
                source->stopCapturing();
            } catch (const std::exception&) {
            }
        }
        subscription.cancel();
        AudioServer::start();
        AudioServer::pactl("set-default-sink audrel_speakers");
    }

    // Waits up to 10 s until the recorded blocks hold `count` (default 50) settled blocks at
    // kAmplitude.
    bool settledTone(std::size_t count = 50) {
        return blocks.waitUntil([&](auto& all) { return hasSettledBlocks(all, kAmplitude, count); }, 10s);
    }

    Recorder<SampleBlock> blocks;
    std::shared_ptr<SCKAudioCapture> source = std::make_shared<SCKAudioCapture>();
    // Members are initialized in declaration order, so `blocks` and `source` already exist when
    // this subscription is made. Being declared last, it is also destroyed first.
    platform::Cancellable subscription = source->audioBufferStream().sink([this](const SampleBlock& b) { blocks.add(b); });
};

// The answer arrives through a callback, and the promise makes get() block until it has run.
TEST_F(ScreenCaptureAudioTest, TheSnapshotStandsForOneScreenAndAccessNeedsNoConsent) {
    std::promise<std::shared_ptr<const platform::screen::ShareableContent>> answer;
    platform::screenCapture().getShareableContent(true, true, [&](auto content, auto error) {
        EXPECT_FALSE(error);
        answer.set_value(content);
    });
    const auto content = answer.get_future().get();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->displays.size(), 1u);
    EXPECT_TRUE(platform::systemServices().screenCaptureAccessPreflight());
}

TEST_F(ScreenCaptureAudioTest, AToneOnTheDefaultSinkArrivesAsBlocks) {
    TonePlayer tone("audrel_speakers", 660, kAmplitude);
    source->startCapturing();
    ASSERT_TRUE(source->isRunning());
    ASSERT_TRUE(settledTone());
    const auto match = matchTone(blocks.values(), 660, kAmplitude);
    EXPECT_NEAR(match.medianFrequency, 660, 2);
    EXPECT_NEAR(match.medianLevel, 0, 1);
    // Every delivered block must hold exactly 512 samples.
    for (const auto& block : blocks.values()) ASSERT_EQ(block.size(), 512u);

    source->stopCapturing();
    EXPECT_FALSE(source->isRunning());
}

// The monitor is the default sink's at the time of the start.
TEST_F(ScreenCaptureAudioTest, RecordsTheMonitorOfTheSinkThatIsTheDefault) {
    // The default changes before the start, so the monitor picked at start is this feed's.
    AudioServer::pactl("set-default-sink audrel_mic2_feed");
    TonePlayer tone("audrel_mic2_feed", 880, kAmplitude);
    source->startCapturing();
    ASSERT_TRUE(settledTone());
    EXPECT_NEAR(matchTone(blocks.values(), 880, kAmplitude).medianFrequency, 880, 2);
}

// System audio is what the computer plays: when the user picks another output, the recording moves
// to its monitor.
TEST_F(ScreenCaptureAudioTest, FollowsTheDefaultSinkWhenItChanges) {
    source->startCapturing();
    // `from` marks the blocks recorded before the switch, so only those after it are searched for
    // the 880 Hz tone.
    TonePlayer tone("audrel_mic2_feed", 880, kAmplitude);  // not the default: not heard yet
    const auto from = blocks.size();
    AudioServer::pactl("set-default-sink audrel_mic2_feed");
    ASSERT_TRUE(blocks.waitUntil(
        [&](auto& all) { return hasSettledBlocks({all.begin() + from, all.end()}, kAmplitude, 30); }, 10s));
    const auto all = blocks.values();
    EXPECT_NEAR(matchTone({all.begin() + from, all.end()}, 880, kAmplitude).medianFrequency, 880, 2);
    EXPECT_TRUE(source->isRunning());
}

// The recorded sink goes away: the server picks another default, and capture follows it, with at most one
// error (when the stream's failure is heard before the new default) and then delivering again.
TEST_F(ScreenCaptureAudioTest, RemovingTheRecordedSinkMovesCaptureToTheNextDefault) {
    Recorder<std::string> errors;
    auto events = source->eventStream().sink([&](const NuvraAudioEvent& e) {
        if (e.level == NuvraAudioEventLevel::error) errors.add(e.message);
    });
    // A temporary sink is made the default and then removed, so capture must move to whatever
    // default the server picks next.
    const auto module = AudioServer::loadOtherSpeakers(2);
    AudioServer::pactl("set-default-sink audrel_tmp_speakers");
    source->startCapturing();
    ASSERT_TRUE(blocks.waitForCount(5, 10s));
    AudioServer::unloadModule(module);
    // The blocks already on their way, then those of the new default.
    ASSERT_TRUE(blocks.waitForCount(blocks.size() + 50, 10s))
        << "capture does not deliver from the new default; "
        << (errors.size() ? "it said: " + errors.values().front() : std::string("no error"));
    EXPECT_TRUE(source->isRunning());
    const auto said = errors.values();
    ASSERT_LE(said.size(), 1u);
    if (!said.empty()) {
        // rfind with position 0 is a starts-with check on the single allowed error.
        EXPECT_EQ(said[0].rfind("System audio capture stopped: ", 0), 0u) << said[0];
    }
    events.cancel();
}

TEST_F(ScreenCaptureAudioTest, WithoutAServerTheStartFailsAndTheSourceStaysIdle) {
    // With no server, the start must throw captureFailed; reaching ADD_FAILURE means it returned
    // normally.
    AudioServer::stop();
    try {
        source->startCapturing();
        ADD_FAILURE() << "the start succeeded without a server";
    } catch (const SystemAudioCaptureError& e) {
        EXPECT_EQ(e.kind(), SystemAudioCaptureError::Case::captureFailed);
    }
    EXPECT_FALSE(source->isRunning());
}

TEST_F(ScreenCaptureAudioTest, TheEngineStartedWithThisSourceRunsBothChannels) {
    TonePlayer speakers("audrel_speakers", 660, kAmplitude);
    TonePlayer mic("audrel_mic_feed", 440, kAmplitude);
    auto engine = Sonvar::makeForTesting();
    // The callback holds its own shared_ptr to the promise, so the promise stays alive even if the
    // engine calls it late.
    auto started = std::make_shared<std::promise<bool>>();
    engine->startCapture(source, [started](bool running) { started->set_value(running); });
    auto startedFuture = started->get_future();
    ASSERT_EQ(startedFuture.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(startedFuture.get());
    ASSERT_TRUE(settledTone());
    EXPECT_NEAR(matchTone(blocks.values(), 660, kAmplitude).medianFrequency, 660, 2);
    const auto state = engine->state();
    EXPECT_EQ(state.systemAudioCaptureState.status, AudioCaptureStateType::running);
    EXPECT_EQ(state.microphoneCaptureState.status, AudioCaptureStateType::running);

    auto stopped = std::make_shared<std::promise<bool>>();
    engine->stopCapture([stopped](bool ok) { stopped->set_value(ok); });
    auto stoppedFuture = stopped->get_future();
    ASSERT_EQ(stoppedFuture.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stoppedFuture.get());
    // The completion comes once the microphone stopped; the system-audio source follows it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (source->isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(source->isRunning());
}

}  // namespace
}  // namespace audrel::e2e
