/*
 * Tests the capture source's start and stop and the path from device buffers to blocks.
 * Configuration events are sent in order on the calling thread, with start and stop notices on the
 * main queue. Samples of any supported format are converted to float and cut into 512-sample
 * blocks on AudioSessionQueue, and a remainder is held for the next buffer. Other tests check
 * concurrent starts, stops that wait for a block in flight, permission states, a missing device
 * and injected platform faults, each with its error case or the platform error passed through. A
 * parameterised suite covers the three configuration faults and how many start events each sends
 * before failing.
 */
#include <future>

#include "MicrophoneFixture.h"
#include "audio_processing/AudioProcessing.h"

namespace mic_test {
namespace {

using capture::AuthorizationStatus;
using Case = MicrophoneAudioCaptureError::Case;

// The test fails if the call returns normally. Exceptions that are not capture errors propagate
// and fail it as well.
template <class F>
void expectMicError(F&& f, Case expected) {
    try {
        f();
        ADD_FAILURE() << "expected " << MicrophoneAudioCaptureError(expected).rawValue();
    } catch (const MicrophoneAudioCaptureError& e) {
        EXPECT_EQ(e.kind(), expected) << e.rawValue();
    }
}

TEST_F(MicrophoneTest, ANormalStartAndStopSendsEveryEventInOrderOnItsThread) {
    auto& src = make();
    EXPECT_FALSE(src.isRunning());
    src.startCapturing();
    EXPECT_TRUE(src.isRunning());
    drainMain();
    ASSERT_EQ(push("mic-a", ramp(1000)), 1u);
    ASSERT_TRUE(waitForBlocks(1));
    src.stopCapturing();
    EXPECT_FALSE(src.isRunning());
    drainMain();

    const std::string main = DispatchQueue::main().label();
    auto expectedOrder = startEvents("mic-a");
    expectedOrder.push_back("Started microphone capture");
    const auto all = events.values();
    // Three more events follow the start events: the first buffer's description, "Stopping" and
    // "Stopped".
    ASSERT_EQ(all.size(), expectedOrder.size() + 3) << ::testing::PrintToString(messages());
    for (std::size_t i = 0; i < expectedOrder.size(); ++i) {
        EXPECT_EQ(all[i].message, expectedOrder[i]);
        EXPECT_EQ(all[i].level, NuvraAudioEventLevel::info);
        EXPECT_EQ(all[i].key, std::nullopt);
        // Every start event except the last arrives on the calling thread; only "Started
        // microphone capture" arrives on the main queue.
        EXPECT_EQ(all[i].thread, i + 1 < expectedOrder.size() ? kBackground : main) << all[i].message;
    }
    // The description of the first buffer is sent from AudioSessionQueue, between the start and
    // the stop.
    const auto& description = all[expectedOrder.size()];
    EXPECT_EQ(description.message.rfind("    Buffer info:\n", 0), 0u);
    EXPECT_EQ(description.thread, "AudioSessionQueue");
    EXPECT_EQ(all[expectedOrder.size() + 1].message, "Stopping microphone capture");
    EXPECT_EQ(all[expectedOrder.size() + 1].thread, kBackground);
    EXPECT_EQ(all[expectedOrder.size() + 2].message, "Stopped microphone capture");
    EXPECT_EQ(all[expectedOrder.size() + 2].thread, main);
}

TEST_F(MicrophoneTest, BlocksAre512SamplesSentOnAudioSessionQueueWithTheRemainderHeld) {
    auto& src = make();
    src.startCapturing();
    push("mic-a", ramp(1000));
    ASSERT_TRUE(waitForBlocks(1));
    // The first 512 of the 1000 samples form a block, and 488 are held.
    EXPECT_EQ(blocks.values()[0], ramp(512));
    push("mic-a", ramp(1000, 1001));
    ASSERT_TRUE(waitForBlocks(3));
    // 488 held + 1000 new = two blocks and 464 held; 48 more complete one more block.
    push("mic-a", ramp(48, 2001));
    ASSERT_TRUE(waitForBlocks(4));
    const auto all = blocks.values();
    ASSERT_EQ(all.size(), 4u);
    // The samples 1001..2000 extend the held 513..1000: block two is 513..1024, block three is
    // 1025..1536, and 464 samples (1537..2000) are held. The 48 new samples 2001..2048 complete
    // block four, which starts at 1537.
    EXPECT_EQ(all[3], ramp(512, 1537));
    for (const auto& block : all) EXPECT_EQ(block.size(), 512u);
    for (const auto& thread : blockThreads.values()) EXPECT_EQ(thread, "AudioSessionQueue");
    // Only the first buffer after the start is described.
    EXPECT_EQ(descriptions(), 1u);
}

TEST_F(MicrophoneTest, IntegerAndStereoBuffersArriveAsFloatBlocks) {
    auto& src = make();
    src.startCapturing();
    // Tests expect full-scale positive values of both integer widths to become exactly 1.0.
    const std::vector<std::int16_t> int16(512, 32767);
    machine->pushSamples<std::int16_t>("mic-a", int16);
    const std::vector<std::int32_t> int32(512, 2147483647);
    machine->pushSamples<std::int32_t>("mic-a", int32);
    std::vector<float> stereo(512);  // 256 frames, left 0.5 and right -0.5, non-interleaved
    std::fill(stereo.begin() + 256, stereo.end(), -0.5f);
    std::fill(stereo.begin(), stereo.begin() + 256, 0.5f);
    machine->pushSamples<float>("mic-a", stereo, 2, false);
    ASSERT_TRUE(waitForBlocks(3));
    const auto all = blocks.values();
    EXPECT_EQ(all[0], std::vector<float>(512, 1.0f));
    EXPECT_EQ(all[1], std::vector<float>(512, 1.0f));
    // A non-interleaved stereo buffer comes out as its 512 floats in order, the left channel
    // followed by the right.
    EXPECT_EQ(all[2], stereo);
}

TEST_F(MicrophoneTest, StartingTwiceFailsWithAlreadyRunningAndCaptureGoesOn) {
    auto& src = make();
    src.startCapturing();
    expectMicError([&] { src.startCapturing(); }, Case::alreadyRunning);
    EXPECT_TRUE(src.isRunning());
    // The failed second start still sends its "Starting" event but configures nothing, so the
    // device is set only once.
    EXPECT_EQ(count("Starting microphone capture"), 2u);
    EXPECT_EQ(count("Setting a new capture device with identifier: mic-a"), 1u);
    push("mic-a", ramp(512));
    EXPECT_TRUE(waitForBlocks(1));
}

TEST_F(MicrophoneTest, OverlappingStartsConfigureTheSessionOnceAndTheOthersFailWithAlreadyRunning) {
    auto& src = make();
    constexpr int kStarts = 6;
    std::vector<std::future<bool>> starts;
    for (int i = 0; i < kStarts; ++i)
        starts.push_back(std::async(std::launch::async, [&] {
            try {
                src.startCapturing();
                return true;
            } catch (const MicrophoneAudioCaptureError& e) {
                EXPECT_EQ(e.kind(), Case::alreadyRunning);
                return false;
            }
        }));
    int succeeded = 0;
    for (auto& f : starts) succeeded += f.get() ? 1 : 0;
    // Of six concurrent starts, exactly one succeeds, and the device is configured once.
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(count("Setting a new capture device with identifier: mic-a"), 1u);
    push("mic-a", ramp(512));
    EXPECT_TRUE(waitForBlocks(1));
}

TEST_F(MicrophoneTest, StoppingAnIdleSourceFailsWithNotRunningAndSendsNothing) {
    auto& src = make();
    expectMicError([&] { src.stopCapturing(); }, Case::notRunning);
    expectMicError([&] { src.stopCapturing(false); }, Case::notRunning);
    drainMain();
    // A failed stop sends no event at all, not even "Stopping".
    EXPECT_TRUE(events.values().empty());
}

TEST_F(MicrophoneTest, StoppingWithoutStoppingTheAudioSessionStopsAllTheSame) {
    auto& src = make();
    src.startCapturing();
    src.stopCapturing(false);
    EXPECT_FALSE(src.isRunning());
    // Even without stopping the audio session, the stop removes the listener and sends the
    // "Stopped" notice.
    EXPECT_EQ(machine->listenerCount(hal::kSystemObject, hal::selector::defaultInputDevice), 0u);
    EXPECT_TRUE(waitForEvent("Stopped microphone capture"));
}

TEST_F(MicrophoneTest, BuffersAfterAStopGiveTheNotRunningWarningAndNoBlock) {
    auto& src = make();
    src.startCapturing();
    src.stopCapturing();
    // evenIfStopped delivers the three samples after the stop, and the warning lists them as
    // written in the message.
    ASSERT_EQ(push("mic-a", {0.25f, -0.5f, 0.0f}, true), 1u);
    const std::string warning =
        "Microphone audio capture is not running, but it's trying to stream this data: [0.25, -0.5, 0.0]";
    ASSERT_TRUE(waitForEvent(warning));
    for (const auto& e : events.values())
        if (e.message == warning) {
            EXPECT_EQ(e.level, NuvraAudioEventLevel::warning);
            EXPECT_EQ(e.thread, "AudioSessionQueue");
        }
    EXPECT_TRUE(blocks.values().empty());
}

TEST_F(MicrophoneTest, AStopReturnsOnlyOnceABlockThatFoundTheSessionRunningHasBeenSent) {
    auto& src = make();
    src.startCapturing();
    std::promise<void> entered;
    std::promise<void> gate;
    std::atomic<bool> first{true};
    // The sink blocks while handling the first block, which holds that block in flight until the
    // gate opens.
    auto holding = src.audioBufferStream().sink([&, opened = gate.get_future().share()](const SampleBlock&) {
        if (!first.exchange(false)) return;
        entered.set_value();
        opened.wait();
    });
    push("mic-a", ramp(512));
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The stop runs on another thread, so the test can observe whether it waits.
    auto stopped = std::async(std::launch::async, [&] { src.stopCapturing(); });
    // A sound stop waits for the block; a faulty one returns at once.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the stop returned while a block of its session was still being sent";
    gate.set_value();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    stopped.get();
    holding.cancel();
}

TEST_F(MicrophoneTest, EachStartDescribesItsFirstBufferAndKeepsOneInput) {
    auto& src = make();
    src.startCapturing();
    push("mic-a", ramp(612));
    // The 612 samples give one block, and samples 513..612 are held.
    ASSERT_TRUE(waitForBlocks(1));  // the buffer has been handled, 100 samples held
    src.stopCapturing();
    src.startCapturing();
    push("mic-a", ramp(412, 613));
    ASSERT_TRUE(waitForBlocks(2));
    // The 100 held samples plus 412 new ones (613..1024) make block 513..1024.
    EXPECT_EQ(blocks.values()[1], ramp(512, 513));  // held samples open the first block after a restart
    EXPECT_EQ(descriptions(), 2u);
    // Each start adds one output, so the source keeps a single input and output rather than
    // accumulating them.
    EXPECT_EQ(count("Adding audio output to microphone capture sessions"), 2u);
}

TEST_F(MicrophoneTest, UnconvertibleBuffersAreDroppedWithAnEventAndTheNextOneIsHandled) {
    auto& src = make();
    src.startCapturing();
    // A buffer with no format description is dropped with an error event that has its own key.
    machine->pushAudio("mic-a", media::SampleBuffer(std::nullopt, 10, {}));
    media::StreamDescription compressed;
    compressed.formatID = 0x61616320;  // 'aac '
    // A compressed buffer cannot be converted, so it is dropped with the "PCMBuffer is nil"
    // warning.
    machine->pushAudio("mic-a", media::SampleBuffer(compressed, 4, {std::vector<std::byte>(16)}));
    push("mic-a", ramp(512));
    ASSERT_TRUE(waitForBlocks(1));
    const auto all = events.values();
    auto find = [&](const std::string& message) {
        return std::find_if(all.begin(), all.end(), [&](const Seen& s) { return s.message == message; });
    };
    auto noDescription = find("Aborting PCM buffer creation due to no sample buffer format description");
    ASSERT_NE(noDescription, all.end());
    EXPECT_EQ(noDescription->level, NuvraAudioEventLevel::error);
    EXPECT_EQ(noDescription->key, "noSampleBufferDescription");
    auto declined = find("PCMBuffer is nil");
    ASSERT_NE(declined, all.end());
    EXPECT_EQ(declined->level, NuvraAudioEventLevel::warning);
    EXPECT_EQ(declined->thread, "AudioSessionQueue");
}

TEST_F(MicrophoneTest, ABufferTooLargeToAllocateIsDroppedWithItsEventAndCaptureGoesOn) {
    auto& src = make();
    src.startCapturing();
    // 65536 channels of 2^30 - 1 frames: 256 TiB, more than any address space holds.
    media::StreamDescription huge;
    huge.channelCount = 65536;
    huge.interleaved = false;
    machine->pushAudio("mic-a", media::SampleBuffer(huge, (std::int64_t{1} << 30) - 1, {}));
    push("mic-a", ramp(512));
    ASSERT_TRUE(waitForBlocks(1));
    EXPECT_EQ(blocks.values()[0], ramp(512));
    // The oversized buffer gives one "PCMBuffer is nil" event, and the next buffer still becomes
    // the first block.
    EXPECT_EQ(count("PCMBuffer is nil"), 1u);
    EXPECT_TRUE(src.isRunning());
}

TEST_F(MicrophoneTest, ProcessingEventsOfOtherSourcesAreForwardedOnTheSendersThread) {
    make();
    std::thread other([] {
        AudioProcessing::eventStream().send(NuvraAudioEvent(std::nullopt, "from elsewhere", NuvraAudioEventLevel::warning));
    });
    other.join();
    ASSERT_TRUE(waitForEvent("from elsewhere"));
    // The event is forwarded on the sender's own thread, which has no queue, and it is the only
    // event recorded.
    EXPECT_EQ(events.values()[0].thread, kBackground);
}

// ---- permission and device configuration ----------------------------------------------------------------

TEST_F(MicrophoneTest, WithoutPermissionEveryStartFailsWithAccessDenied) {
    // Both statuses are refused without asking the user, and each pass uses a fresh source.
    for (auto status : {AuthorizationStatus::denied, AuthorizationStatus::restricted}) {
        machine->setAuthorizationStatus(status);
        auto& src = make();
        EXPECT_EQ(machine->accessRequestCount(), 0u);
        expectMicError([&] { src.startCapturing(); }, Case::accessDenied);
        const auto all = events.values();
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all[all.size() - 2].message, "Starting microphone capture");
        EXPECT_EQ(all.back().message, "Access to microphone has not been granted by the user");
        EXPECT_EQ(all.back().level, NuvraAudioEventLevel::error);
        EXPECT_EQ(all.back().key, "accessDenied");
        EXPECT_FALSE(src.isRunning());
    }
}

TEST_F(MicrophoneTest, AnUndecidedPermissionIsAskedAtConstructionAndAStartBeforeTheAnswerFails) {
    machine->setAuthorizationStatus(AuthorizationStatus::notDetermined);
    auto& src = make();
    // Construction sends one request that stays pending until it is answered below.
    EXPECT_EQ(machine->accessRequestCount(), 1u);
    EXPECT_EQ(machine->pendingAccessRequests(), 1u);
    EXPECT_EQ(src.authorizationStatus(), AuthorizationStatus::notDetermined);
    expectMicError([&] { src.startCapturing(); }, Case::accessDenied);
    EXPECT_EQ(count("Access to microphone has not been granted by the user"), 1u);

    machine->answerAccessRequest(true);
    ASSERT_TRUE(waitForEvent("Requesting microphone access result: Success"));
    // The answer is reported on the calling thread, not on the main queue.
    EXPECT_EQ(events.values().back().thread, kBackground);
    src.startCapturing();
    EXPECT_TRUE(src.isRunning());
    // The successful start makes no second request.
    EXPECT_EQ(machine->accessRequestCount(), 1u);
}

TEST_F(MicrophoneTest, ARefusedPromptReportsFailed) {
    machine->setAuthorizationStatus(AuthorizationStatus::notDetermined);
    make();
    machine->answerAccessRequest(false);
    EXPECT_TRUE(waitForEvent("Requesting microphone access result: Failed"));
}

TEST_F(MicrophoneTest, WithoutAnInputDeviceAStartFailsWithNoDevicesFoundAndNoEvent) {
    machine->disconnect("mic-a");
    drainMain();
    auto& src = make();
    expectMicError([&] { src.startCapturing(); }, Case::noDevicesFound);
    // Unlike a denied access, a missing device sends no error event; only "Starting" is recorded.
    EXPECT_EQ(messages(), std::vector<std::string>{"Starting microphone capture"});
}

TEST_F(MicrophoneTest, ALockFailurePassesThePlatformErrorThroughUnchanged) {
    auto& src = make();
    // The injected error carries its own code and description, which must reach the caller
    // unchanged.
    machine->failNext(sim::Fault::lockForConfiguration, capture::makeError(-11817, "Device is busy"));
    try {
        src.startCapturing();
        FAIL() << "expected the platform error";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), -11817);
        EXPECT_EQ(e.description(), "Device is busy");
    }
    EXPECT_EQ(messages(), (std::vector<std::string>{"Starting microphone capture",
                                                    "Setting a new capture device with identifier: mic-a"}));
    // The lock failed, so the device is left unlocked.
    EXPECT_FALSE(machine->isLockedForConfiguration("mic-a"));
}

struct ConfigurationFailure {
    sim::Fault fault;
    Case error;
    // For example, 3 means "Starting", "Setting…" and "Creating…" come before a device-input
    // failure.
    std::size_t eventsSent;  // how many of the start events come before the failure
    // PrintTo shows the error case by name in gtest's failure output.
    friend void PrintTo(const ConfigurationFailure& f, std::ostream* os) {
        *os << MicrophoneAudioCaptureError(f.error).rawValue();
    }
};

class MicrophoneConfigurationFailureTest : public MicrophoneTest,
                                           public ::testing::WithParamInterface<ConfigurationFailure> {};

TEST_P(MicrophoneConfigurationFailureTest, FailsTheStartAfterItsEventsAndLeavesNothingLockedOrRunning) {
    const auto& param = GetParam();
    auto& src = make();
    machine->failNext(param.fault);
    expectMicError([&] { src.startCapturing(); }, param.error);
    const auto expected = startEvents("mic-a");
    EXPECT_EQ(messages(), std::vector<std::string>(expected.begin(), expected.begin() + param.eventsSent));
    EXPECT_FALSE(machine->isLockedForConfiguration("mic-a"));
    EXPECT_FALSE(src.isRunning());
    // A failed start leaves no listener registered.
    EXPECT_EQ(machine->listenerCount(hal::kSystemObject, hal::selector::defaultInputDevice), 0u);
    // The next start, with the fault gone, works and the session holds one input.
    src.startCapturing();
    push("mic-a", ramp(512));
    EXPECT_TRUE(waitForBlocks(1));
}

INSTANTIATE_TEST_SUITE_P(EachFault, MicrophoneConfigurationFailureTest,
                         ::testing::Values(ConfigurationFailure{sim::Fault::makeDeviceInput,
                                                                Case::audioInputNotInitialized, 3},
                                           ConfigurationFailure{sim::Fault::addInput, Case::invalidInput, 4},
                                           ConfigurationFailure{sim::Fault::addOutput, Case::invalidOutput, 5}),
                         [](const auto& info) {
                             // Each instantiated test is named after the raw value of its error
                             // case.
                             return std::string(MicrophoneAudioCaptureError(info.param.error).rawValue());
                         });

// When the session fails to start running, startCapturing still returns normally. The failure only
// shows as a runtime error event, and the source is not running.
TEST_F(MicrophoneTest, ASessionThatFailsToStartReportsARuntimeErrorWhileTheStartSucceeds) {
    auto& src = make();
    machine->failNext(sim::Fault::startRunning, capture::makeError(-11819, "Media services were reset"));
    EXPECT_NO_THROW(src.startCapturing());
    EXPECT_FALSE(src.isRunning());
    drainMain();  // the notification was posted before the start returned
    const auto all = events.values();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().message.rfind("Runtime error during microphone audio capture: Media services were reset\n", 0),
              0u);
    EXPECT_EQ(all.back().key, "sessionRuntimeFailed");
}

TEST_F(MicrophoneTest, NewAudioSettingsApplyAtTheNextStart) {
    auto& src = make();
    src.startCapturing();
    auto applied = machine->outputSettings("mic-a");
    ASSERT_EQ(applied.size(), 1u);
    // The first start applies default settings of 48000 Hz and one channel.
    EXPECT_EQ(capture::integerSetting(applied[0], capture::kSampleRateKey, 0), 48000);
    EXPECT_EQ(capture::integerSetting(applied[0], capture::kNumberOfChannelsKey, 0), 1);
    EXPECT_EQ(capture::integerSetting(applied[0], capture::kFormatIDKey, 0), 0x6C70636D);

    src.setAudioSettings({{std::string(capture::kSampleRateKey), std::int64_t{16000}}});
    // A change of settings does not touch the running output.
    EXPECT_EQ(capture::integerSetting(machine->outputSettings("mic-a")[0], capture::kSampleRateKey, 0), 48000);
    src.stopCapturing();
    src.startCapturing();
    applied = machine->outputSettings("mic-a");
    ASSERT_EQ(applied.size(), 1u);
    // After the restart, the output holds exactly the source's current settings.
    EXPECT_EQ(applied[0], src.audioSettings());
    EXPECT_EQ(capture::integerSetting(applied[0], capture::kSampleRateKey, 0), 16000);
}

}  // namespace
}  // namespace mic_test

namespace mic_test {
namespace {

TEST_F(MicrophoneTest, ABufferHandedInDirectlyIsHandledOnAudioSessionQueue) {
    auto& src = make();
    src.startCapturing();
    const auto samples = ramp(512);
    // The buffer goes in directly from the test thread rather than from a device.
    src.captureOutput(media::SampleBuffer::fromSamples<float>(samples));
    // The block is recorded before captureOutput returns, so it can be read without waiting, and
    // it was sent from AudioSessionQueue.
    ASSERT_EQ(blocks.values().size(), 1u);  // handled before the call returned
    EXPECT_EQ(blockThreads.values()[0], "AudioSessionQueue");
}

}  // namespace
}  // namespace mic_test
