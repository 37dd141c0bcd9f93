/*
 * Checks the platform capture layer on the pulse backend against the real server. It covers the
 * device list and access, delivery in the requested format on the output's queue, stopping, the
 * running state seen by a start's first buffer, device removal, server loss, a start on a gone
 * device, and a backend first used with no server. The fixture holds a session, an audio data
 * output, a serial delivery queue and a subscription to the system's notifications. start() adds
 * the device input, sets 48 kHz mono linear PCM, installs a delegate that checks each buffer's
 * format and copies its samples into `buffers`, then adds the output and starts. TearDown stops
 * the session and clears the delegate before draining the delivery queue and then the main queue,
 * so no callback outlives the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "E2eSupport.h"
#include "platform/Platform.h"

namespace audrel::e2e {
namespace {

namespace capture = platform::capture;
using capture::CaptureNotification;
using capture::NotificationKind;

// Module arguments for a removable mono source that remaps the feed's monitor.
const std::string kTempMic =
    "module-remap-source source_name=audrel_tmp_mic master=audrel_mic_feed.monitor channels=1 channel_map=mono";

// Members are built in declaration order, so the recorders exist before the subscription and
// delegates can add to them.
class PulseCaptureTest : public ::testing::Test {
protected:
    void TearDown() override {
        session->stopRunning();
        // Nothing of this test may run after it: deliveries and notifications already queued finish here.
        output->setSampleBufferDelegate(nullptr, nullptr);
        queue->sync([] {});
        subscription.cancel();
        platform::DispatchQueue::main().sync([] {});
        // Restarts the server after a test that stopped it and restores the default source for the
        // next test.
        AudioServer::start();
        AudioServer::pactl("set-default-source audrel_mic");
    }

    // Starts recording `uid` with the settings the microphone source asks for.
    void start(const std::string& uid) {
        auto device = system.deviceWithUniqueID(uid);
        // ASSERT in a void helper only returns from start, so the test goes on without a session
        // input.
        ASSERT_TRUE(device) << uid;
        session->addInput(system.makeDeviceInput(device));
        output->setAudioSettings({{std::string(capture::kSampleRateKey), std::int64_t{48000}},
                                  {std::string(capture::kNumberOfChannelsKey), std::int64_t{1}},
                                  {std::string(capture::kFormatIDKey), platform::media::kLinearPCMFormatID}});
        // Runs on `queue` for each buffer: it checks the delivered format against the settings
        // above and records a copy of the samples.
        output->setSampleBufferDelegate(
            [this](const platform::media::SampleBuffer& buffer) {
                EXPECT_TRUE(queue->isCurrent());
                const auto& format = buffer.formatDescription();
                ASSERT_TRUE(format);
                EXPECT_EQ(format->sampleType, platform::media::SampleType::float32);
                EXPECT_EQ(format->sampleRate, 48000);
                EXPECT_EQ(format->channelCount, 1u);
                // With one channel the sample count equals the frame count, so one float per
                // sample is enough room.
                std::vector<float> samples(buffer.numSamples());
                // A single buffer of one channel whose size is in bytes, four per float. For
                // example, 512 samples give 2048 bytes.
                platform::media::AudioBufferList list{{{1, std::uint32_t(samples.size() * 4), samples.data()}}};
                EXPECT_EQ(buffer.copyPCMData(0, std::int32_t(samples.size()), list), 0);
                buffers.add(std::move(samples));
            },
            queue);
        session->addOutput(output);
        session->startRunning();
    }

    bool waitForNotification(NotificationKind kind) {
        // True as soon as any recorded notification has the kind, whatever else was recorded
        // before it.
        return notifications.waitUntil([kind](auto& list) {
            return std::any_of(list.begin(), list.end(), [kind](auto& n) { return n.kind == kind; });
        });
    }
    std::optional<CaptureNotification> notification(NotificationKind kind) {
        // Returns a copy of the first match in a snapshot, or nullopt when none has arrived yet.
        for (auto& n : notifications.values())
            if (n.kind == kind) return n;
        return std::nullopt;
    }

    Recorder<std::vector<float>> buffers;
    Recorder<CaptureNotification> notifications;
    // A reference to the shared platform capture system, the same object whose notifications every
    // test receives.
    capture::CaptureSystem& system = platform::captureSystem();
    std::shared_ptr<capture::CaptureSession> session = system.makeSession();
    std::shared_ptr<capture::AudioDataOutput> output = std::make_shared<capture::AudioDataOutput>();
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::makeSerial("test.samples");
    platform::Cancellable subscription =
        system.notifications().sink([this](const CaptureNotification& n) { notifications.add(n); });
};

TEST_F(PulseCaptureTest, AudioDevicesAreTheVirtualMicsAndAccessIsAuthorized) {
    std::vector<std::string> ids;
    for (auto& d : system.audioDevices()) ids.push_back(d->uniqueID());
    // Only the two virtual mics are devices, in this order, and monitor sources are left out, as
    // the check below repeats.
    EXPECT_EQ(ids, (std::vector<std::string>{"audrel_mic", "audrel_mic2"}));
    ASSERT_TRUE(system.defaultAudioDevice());
    EXPECT_EQ(system.defaultAudioDevice()->uniqueID(), "audrel_mic");
    EXPECT_EQ(system.defaultAudioDevice()->localizedName(), "Virtual Mic");
    EXPECT_FALSE(system.deviceWithUniqueID("audrel_mic_feed.monitor"));
    EXPECT_EQ(system.authorizationStatus(), capture::AuthorizationStatus::authorized);
    Recorder<bool> answers;
    // The answer comes through the callback, so the test waits for it before reading it.
    system.requestAccess([&](bool granted) { answers.add(granted); });
    ASSERT_TRUE(answers.waitForCount(1));
    EXPECT_TRUE(answers.values()[0]);
}

TEST_F(PulseCaptureTest, SessionDeliversTheToneInTheAskedFormatOnTheOutputQueue) {
    TonePlayer tone("audrel_mic_feed", 1000, 0.25);
    start("audrel_mic");
    EXPECT_TRUE(session->isRunning());
    ASSERT_TRUE(buffers.waitUntil([](auto& list) { return hasSettledBlocks(list, 0.25, 100); }));
    const auto match = matchTone(buffers.values(), 1000, 0.25);
    EXPECT_NEAR(match.medianFrequency, 1000, 2);
    EXPECT_NEAR(match.medianLevel, 0, 1);
    EXPECT_GE(match.fractionWithinBounds, 0.9);
    EXPECT_TRUE(waitForNotification(NotificationKind::sessionDidStartRunning));
    // The notification names the session that started, by pointer.
    EXPECT_EQ(notification(NotificationKind::sessionDidStartRunning)->session, session.get());
}

TEST_F(PulseCaptureTest, StoppingEndsDeliveryAndIsNotified) {
    start("audrel_mic");
    ASSERT_TRUE(buffers.waitForCount(1));
    session->stopRunning();
    EXPECT_FALSE(session->isRunning());
    EXPECT_TRUE(waitForNotification(NotificationKind::sessionDidStopRunning));
    // Deliveries queued before the stop may still arrive; none is queued after it.
    auto drain = [&] {
        Recorder<bool> drained;
        // On the serial queue, this marker runs only after every delivery queued before it.
        queue->async([&] { drained.add(true); });
        EXPECT_TRUE(drained.waitForCount(1));
    };
    drain();
    const auto count = buffers.values().size();
    // If a second drain adds nothing, then nothing was queued after the first.
    drain();
    EXPECT_EQ(buffers.values().size(), count);
}

// The first data of a stream can arrive before its start has returned: whoever receives it must already
// find the session running (a start completion reads exactly that). Repeated, since the data rarely wins.
TEST_F(PulseCaptureTest, TheFirstBufferOfEachStartFindsTheSessionRunning) {
    // `first` is set at each start and taken by exchange, so only the first buffer of a start is
    // checked.
    std::atomic<bool> first{false};
    std::atomic<int> firstWhileNotRunning{0};
    start("audrel_mic");
    ASSERT_TRUE(buffers.waitForCount(1));
    session->stopRunning();
    // The old delegate's queued deliveries run out before it is replaced.
    queue->sync([] {});
    output->setSampleBufferDelegate(
        [&](const platform::media::SampleBuffer&) {
            if (first.exchange(false) && !session->isRunning()) ++firstWhileNotRunning;
            buffers.add({});
        },
        queue);
    for (int round = 0; round < 60; ++round) {
        // Clearing lets waitForCount(1) wait for this round's first buffer only.
        buffers.clear();
        first = true;
        session->startRunning();
        // The first buffer's check has run once it is counted, before the stop below.
        ASSERT_TRUE(buffers.waitForCount(1)) << "round " << round;
        session->stopRunning();
        queue->sync([] {});  // deliveries queued before the stop come now, not in the next round
        ASSERT_EQ(firstWhileNotRunning.load(), 0) << "round " << round;
    }
}

TEST_F(PulseCaptureTest, RemovingTheDeviceInUseReportsItsDisconnectionAndADisconnectedError) {
    const auto module = AudioServer::loadModule(kTempMic);
    // The new source is used only once the platform has reported it connected.
    ASSERT_TRUE(waitForNotification(NotificationKind::deviceWasConnected));
    EXPECT_EQ(notification(NotificationKind::deviceWasConnected)->device->uniqueID(), "audrel_tmp_mic");
    start("audrel_tmp_mic");
    ASSERT_TRUE(buffers.waitForCount(1));
    AudioServer::unloadModule(module);
    ASSERT_TRUE(waitForNotification(NotificationKind::deviceWasDisconnected));
    EXPECT_EQ(notification(NotificationKind::deviceWasDisconnected)->device->uniqueID(), "audrel_tmp_mic");
    ASSERT_TRUE(waitForNotification(NotificationKind::sessionRuntimeError));
    const auto error = notification(NotificationKind::sessionRuntimeError)->error;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), capture::errorCode::deviceWasDisconnected);
    EXPECT_EQ(error->domain(), capture::kErrorDomain);
    // The gone device can no longer be locked or used.
    auto device = notification(NotificationKind::deviceWasDisconnected)->device;
    // A disconnected device rejects both locking and making an input with a PlatformError.
    EXPECT_THROW(device->lockForConfiguration(), platform::PlatformError);
    EXPECT_THROW(system.makeDeviceInput(device), platform::PlatformError);
}

TEST_F(PulseCaptureTest, ServerGoingAwayStopsTheSessionWithARuntimeErrorAndALaterStartConnectsAgain) {
    start("audrel_mic");
    ASSERT_TRUE(buffers.waitForCount(1));
    AudioServer::stop();
    ASSERT_TRUE(waitForNotification(NotificationKind::sessionDidStopRunning));
    EXPECT_FALSE(session->isRunning());
    const auto error = notification(NotificationKind::sessionRuntimeError);
    ASSERT_TRUE(error && error->error);
    EXPECT_EQ(error->error->code(), capture::errorCode::mediaServicesWereReset);
    // While no server answers, the device list is empty.
    EXPECT_TRUE(system.audioDevices().empty());

    AudioServer::start();
    buffers.clear();
    // The session keeps its input and output, so a plain start on the restarted server delivers
    // again.
    session->startRunning();
    EXPECT_TRUE(session->isRunning());
    EXPECT_TRUE(buffers.waitForCount(1));
}

TEST_F(PulseCaptureTest, StartingOnADeviceThatIsGoneFailsWithARuntimeError) {
    const auto module = AudioServer::loadModule(kTempMic);
    ASSERT_TRUE(waitForNotification(NotificationKind::deviceWasConnected));
    auto device = system.deviceWithUniqueID("audrel_tmp_mic");
    ASSERT_TRUE(device);
    session->addInput(system.makeDeviceInput(device));
    session->addOutput(output);
    // The device goes away after the session is configured but before it starts.
    AudioServer::unloadModule(module);
    ASSERT_TRUE(waitForNotification(NotificationKind::deviceWasDisconnected));
    session->startRunning();
    // The start fails at once, and its runtime error comes as a notification afterwards.
    EXPECT_FALSE(session->isRunning());
    ASSERT_TRUE(waitForNotification(NotificationKind::sessionRuntimeError));
    EXPECT_EQ(notification(NotificationKind::sessionRuntimeError)->error->code(), capture::errorCode::deviceNotConnected);
}

// Runs in a process of its own (a death-test child), whose platform is first used while no server answers.
TEST(PulseBackendWithoutServer, ComesUpEmptyAndConnectsOnceAServerAnswers) {
    // The threadsafe style runs the child in a freshly executed test binary, so its platform layer
    // is first used inside the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A separate fixture directory whose server is not running until the child starts it.
    const std::string lateDir = AudioServer::fixtureDir() + "-late";
    // Each exit code from 10 to 13 marks the step that failed, and only code 0 passes.
    EXPECT_EXIT(
        {
            AudioServer::exportEnvironment(lateDir);
            auto& system = platform::captureSystem();
            if (!system.audioDevices().empty()) std::_Exit(10);
            auto session = system.makeSession();
            session->startRunning();
            if (session->isRunning()) std::_Exit(11);
            AudioServer::start(lateDir);
            // The next request connects.
            auto device = system.deviceWithUniqueID("audrel_mic");
            if (!device) std::_Exit(12);
            session->addInput(system.makeDeviceInput(device));
            session->startRunning();
            if (!session->isRunning()) std::_Exit(13);
            session->stopRunning();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The child started the server in lateDir and left it running, so it is stopped here.
    AudioServer::stop(lateDir);
}

}  // namespace
}  // namespace audrel::e2e
