/*
 * Checks the microphone source against the real server: a tone played into the feed arrives as
 * 512-sample blocks of that tone, a change of default source restarts capture on the other mic,
 * and removing the device in use or stopping the server is reported through the event stream. At
 * construction the fixture subscribes to the source's buffer and event streams, and each
 * subscription appends to a Recorder that the tests wait on and read as snapshots. TearDown stops
 * any capture still running, cancels both subscriptions and drains the main queue. It then brings
 * the server back and makes audrel_mic the default again, so each test starts from the same server
 * state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "E2eSupport.h"
#include "microphone_capture/MicrophoneAudioCapture.h"
#include "platform/Platform.h"
#include "platform/core/DispatchQueue.h"

namespace audrel::e2e {
namespace {

class MicrophoneCaptureTest : public ::testing::Test {
protected:
    void TearDown() override {
        // stopCapturing throws once the capture has already stopped, so it is called only while
        // running, and any exception is swallowed so the rest of the teardown still runs.
        if (mic->isRunning()) {
            try {
                mic->stopCapturing();
            } catch (const std::exception&) {
            }
        }
        // After cancelling, no further block or event reaches the recorders, which are destroyed
        // with the fixture.
        blockSubscription.cancel();
        eventSubscription.cancel();
        // Whatever the source still had queued for the main queue runs before the inboxes go.
        platform::DispatchQueue::main().sync([] {});
        // Brings back the server after a test that stopped it, before the default source is set on
        // it.
        AudioServer::start();
        // Both the switching test and makeDefault change the default source, and the next test
        // expects audrel_mic.
        AudioServer::pactl("set-default-source audrel_mic");
    }

    // Makes `uid` the server's default source and waits until the platform layer reports it.
    bool makeDefault(const std::string& uid) {
        namespace hal = platform::hal;
        auto& hardware = platform::hardware();
        auto queue = platform::DispatchQueue::makeSerial("test.default");
        Recorder<bool> changed;
        // Every change of the system object's default-input property adds an entry, and each entry
        // wakes waitUntil to recheck what the platform reports. The recorded values themselves are
        // never read.
        auto listener = std::make_shared<const hal::PropertyListener>(
            [&](std::span<const hal::PropertyAddress>) { changed.add(true); });
        const hal::PropertyAddress dIn{hal::selector::defaultInputDevice};
        hardware.addPropertyListener(hal::kSystemObject, dIn, *queue, listener);
        AudioServer::pactl("set-default-source " + uid);
        const bool reported = changed.waitUntil([&](auto&) {
            auto device = platform::captureSystem().defaultAudioDevice();
            return device && device->uniqueID() == uid;
        });
        // The listener is removed and the private queue drained before returning, since a callback
        // still queued would touch `changed`, a local that ends here.
        hardware.removePropertyListener(hal::kSystemObject, dIn, *queue, listener);
        queue->sync([] {});
        return reported;
    }

    // Blocks that arrived after the first `from` ones.
    std::vector<SampleBlock> blocksSince(std::size_t from) {
        auto all = blocks.values();
        // Clamping `from` keeps the start iterator in range. For example, from 10 with 4 blocks
        // gives an empty list.
        return {all.begin() + std::min(from, all.size()), all.end()};
    }
    bool settledTone(std::size_t from, std::size_t count = 50) {
        return blocks.waitUntil([&](auto& all) {
            // The size check keeps `all.begin() + from` inside the vector before the settled
            // blocks after it are judged.
            return all.size() > from && hasSettledBlocks({all.begin() + from, all.end()}, kAmplitude, count);
        }, 10s);
    }
    bool waitForMessage(const std::string& message, std::chrono::milliseconds timeout = kTimeout) {
        return events.waitUntil([&](auto& list) {
            return std::any_of(list.begin(), list.end(), [&](auto& e) { return e.message == message; });
        }, timeout);
    }
    // Index of the first event with `message` at or after `from`, or -1.
    long indexOf(const std::string& message, std::size_t from = 0) {
        auto list = events.values();
        for (std::size_t i = from; i < list.size(); ++i)
            if (list[i].message == message) return long(i);
        return -1;
    }

    // The same level is given to each TonePlayer and to the tone checks, so the checks expect what
    // was played.
    static constexpr double kAmplitude = 0.5;
    Recorder<SampleBlock> blocks;
    Recorder<NuvraAudioEvent> events;
    std::unique_ptr<MicrophoneAudioCapture> mic = std::make_unique<MicrophoneAudioCapture>();
    // These members are built in declaration order, so `blocks`, `events` and `mic` exist before
    // either subscription lambda can run.
    platform::Cancellable blockSubscription = mic->audioBufferStream().sink([this](const SampleBlock& b) { blocks.add(b); });
    platform::Cancellable eventSubscription = mic->eventStream().sink([this](const NuvraAudioEvent& e) { events.add(e); });
};

class MicrophoneToneTest : public MicrophoneCaptureTest, public ::testing::WithParamInterface<double> {};

TEST_P(MicrophoneToneTest, ToneFromTheMicFeedArrivesAsBlocksOf512WithItsFrequencyAndLevel) {
    const double frequency = GetParam();
    // The player feeds audrel_mic_feed for the whole test, since it lives until the end of the
    // scope.
    TonePlayer tone("audrel_mic_feed", frequency, kAmplitude);
    mic->startCapturing();
    ASSERT_TRUE(mic->isRunning());
    ASSERT_TRUE(settledTone(0, 100));
    const auto all = blocks.values();
    // Every block received from the start, not only the settled ones, must hold 512 samples.
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](auto& b) { return b.size() == 512; }));
    const auto match = matchTone(all, frequency, kAmplitude);
    EXPECT_NEAR(match.medianFrequency, frequency, 2);
    EXPECT_NEAR(match.medianLevel, 0, 1);
    EXPECT_GE(match.fractionWithinBounds, 0.9) << "of " << match.blocks << " blocks";
    EXPECT_TRUE(waitForMessage("Started microphone capture"));
}

// Names each instance from its frequency, for example 1000.0 becomes "1000Hz".
INSTANTIATE_TEST_SUITE_P(Tones, MicrophoneToneTest, ::testing::Values(440.0, 1000.0),
                         [](const auto& info) { return std::to_string(int(info.param)) + "Hz"; });

TEST_F(MicrophoneCaptureTest, SwitchingTheDefaultSourceRestartsOnTheSecondMicAndBlocksKeepComing) {
    TonePlayer first("audrel_mic_feed", 440, kAmplitude);
    TonePlayer second("audrel_mic2_feed", 1000, kAmplitude);
    mic->startCapturing();
    ASSERT_TRUE(settledTone(0));
    EXPECT_NEAR(matchTone(blocks.values(), 440, kAmplitude).medianFrequency, 440, 2);

    // Event searches start after this count, so the start's own messages are not matched as part
    // of the restart.
    const auto eventsBefore = events.values().size();
    AudioServer::pactl("set-default-source audrel_mic2");
    ASSERT_TRUE(waitForMessage("Input device changed from Virtual Mic to Virtual Mic 2", 10s));
    const long stopping = indexOf("Stopping microphone capture", eventsBefore);
    const long starting = indexOf("Starting microphone capture", eventsBefore);
    const long changed = indexOf("Input device changed from Virtual Mic to Virtual Mic 2", eventsBefore);
    EXPECT_GE(stopping, 0);
    // A restart logs its stop before its start, and the device-change message comes only after the
    // new start.
    EXPECT_LT(stopping, starting);
    EXPECT_LT(starting, changed);
    EXPECT_TRUE(waitForMessage("Stopped microphone capture"));
    EXPECT_GE(indexOf("Started microphone capture", eventsBefore), 0);
    EXPECT_TRUE(mic->isRunning());

    // Only blocks after this point are judged, so the 440 Hz blocks from the first mic do not sway
    // the 1000 Hz match.
    const auto blocksAfterSwitch = blocks.values().size();
    ASSERT_TRUE(settledTone(blocksAfterSwitch));
    const auto match = matchTone(blocksSince(blocksAfterSwitch), 1000, kAmplitude);
    EXPECT_NEAR(match.medianFrequency, 1000, 2);
    EXPECT_NEAR(match.medianLevel, 0, 1);
}

TEST_F(MicrophoneCaptureTest, RemovingTheDeviceInUseReportsItsDisconnection) {
    // A remapped mono copy of the feed's monitor gives a source the test can remove while it is
    // being captured.
    const auto module = AudioServer::loadModule(
        "module-remap-source source_name=audrel_tmp_mic master=audrel_mic_feed.monitor channels=1 channel_map=mono");
    ASSERT_TRUE(makeDefault("audrel_tmp_mic"));
    mic->startCapturing();
    ASSERT_TRUE(mic->isRunning());
    ASSERT_TRUE(blocks.waitForCount(1));
    AudioServer::unloadModule(module);
    ASSERT_TRUE(waitForMessage("Disconnected device with ID audrel_tmp_mic that was in use"));
    const long info = indexOf("Disconnected capture device with ID audrel_tmp_mic");
    const long warning = indexOf("Disconnected device with ID audrel_tmp_mic that was in use");
    ASSERT_GE(info, 0);
    EXPECT_LT(info, warning);
    // The disconnection of the device in use is raised as a warning, after the plain disconnection
    // event.
    EXPECT_EQ(events.values()[warning].level, NuvraAudioEventLevel::warning);
}

TEST_F(MicrophoneCaptureTest, StoppingTheServerMidCaptureReportsTheRuntimeErrorWithoutHanging) {
    mic->startCapturing();
    ASSERT_TRUE(blocks.waitForCount(1));
    AudioServer::stop();
    ASSERT_TRUE(events.waitUntil([](auto& list) {
        return std::any_of(list.begin(), list.end(), [](auto& e) {
            return e.key == "sessionRuntimeFailed" && e.level == NuvraAudioEventLevel::error;
        });
    }));
    ASSERT_TRUE(waitForMessage("Stopped microphone capture"));
    EXPECT_FALSE(mic->isRunning());
    // After the session stopped on its own, a further stop is an error rather than a silent no-op.
    EXPECT_THROW(mic->stopCapturing(), MicrophoneAudioCaptureError);
}

}  // namespace
}  // namespace audrel::e2e
