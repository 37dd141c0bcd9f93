/*
 * Exercises the simulated machine through the platform's public layers: backend selection, the
 * hardware property layer from hardware(), and the capture layer from captureSystem() with its
 * sessions. Devices are described as SimDevice values and added with connect, which returns the
 * object ID the hardware layer reports. Tests then read properties, inject faults, change and
 * disconnect default devices, answer permission requests and push samples into sessions. The
 * fixture records every capture notification and asserts it arrives on the main queue. kinds()
 * drains the main queue before reading, so notifications already dispatched there are counted.
 */
#include <gtest/gtest.h>

#include <array>
#include <future>

#include "Recorder.h"
#include "platform/Platform.h"
#include "platform/sim/SimMachine.h"

using namespace audrel::platform;
using capture::AuthorizationStatus;
using capture::CaptureNotification;
using capture::NotificationKind;

namespace {

// Each entry of inputs is one input stream's channel count, so {1, 1} reads back as two channels
// in total. There are no output streams, and the trailing flags are those of an ordinary
// microphone in the capture-layer test below.
sim::SimDevice mic(std::string uid, std::string name, std::vector<std::uint32_t> inputs = {1}) {
    return sim::SimDevice{std::move(uid), std::move(name), std::move(inputs), {}, true, false};
}

sim::SimDevice speakers(std::string uid, std::string name) {
    return sim::SimDevice{std::move(uid), std::move(name), {}, {2}, true, false};
}

// Returns only after the main queue has run this empty block, so work enqueued on main before it,
// such as notification delivery, has finished.
void drainMain() { DispatchQueue::main().sync([] {}); }

class SimMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m = &sim::useSimulatedMachine();
        m->reset();
        // The returned Cancellable is kept so TearDown can end the subscription. An ASSERT failure
        // inside the lambda only leaves the lambda.
        subscription = captureSystem().notifications().sink([this](const CaptureNotification& n) {
            ASSERT_TRUE(DispatchQueue::main().isCurrent());
            notes.add(n);
        });
    }
    void TearDown() override {
        // Drain first, so deliveries already queued on main run while the subscription and notes
        // still exist. Only then cancel and reset.
        drainMain();
        subscription.cancel();
        m->reset();
    }

    std::vector<NotificationKind> kinds() {
        drainMain();
        std::vector<NotificationKind> out;
        for (const auto& n : notes.values()) out.push_back(n.kind);
        return out;
    }

    sim::SimMachine* m = nullptr;
    Recorder<CaptureNotification> notes;
    Cancellable subscription;
};

TEST_F(SimMachineTest, SelectingAnotherBackendOnceSimIsInUseFails) {
    // SetUp has already put sim in use. Selecting sim again is accepted, but another kind throws
    // logic_error and leaves the backend as sim.
    EXPECT_NO_THROW(selectBackend(BackendKind::sim));
    EXPECT_THROW(selectBackend(BackendKind::pulse), std::logic_error);
    EXPECT_EQ(backend().kind, BackendKind::sim);
}

TEST_F(SimMachineTest, BackendNamesParseOnlyExactly) {
    EXPECT_EQ(backendKind("pulse"), BackendKind::pulse);
    EXPECT_EQ(backendKind("sim"), BackendKind::sim);
    // Backend names parse case-sensitively, so "Sim" is rejected.
    EXPECT_EQ(backendKind("Sim"), std::nullopt);
    EXPECT_EQ(backendName(BackendKind::pulse), "pulse");
}

TEST_F(SimMachineTest, TheHardwareLayerListsDevicesInConnectionOrderWithTheirProperties) {
    const auto a = m->connect(mic("mic-a", "Mic A", {1, 1}));
    const auto s = m->connect(speakers("spk", "Speakers"));
    auto& hw = hardware();

    std::uint32_t size = 0;
    ASSERT_EQ(hw.propertyDataSize(hal::kSystemObject, {hal::selector::devices}, size), hal::status::noError);
    // Two devices give 8 bytes, so each listed object ID counts as 4 bytes in the size query.
    EXPECT_EQ(size, 8u);
    hal::PropertyValue value;
    ASSERT_EQ(hw.propertyData(hal::kSystemObject, {hal::selector::devices}, size, value), hal::status::noError);
    EXPECT_EQ(std::get<std::vector<hal::ObjectID>>(value), (std::vector<hal::ObjectID>{a, s}));

    std::string name;
    ASSERT_EQ(hal::readString(hw, a, {hal::selector::name}, name), hal::status::noError);
    EXPECT_EQ(name, "Mic A");
    std::string uid;
    ASSERT_EQ(hal::readString(hw, s, {hal::selector::deviceUID}, uid), hal::status::noError);
    EXPECT_EQ(uid, "spk");

    // A zero status is the same as hal::status::noError. Mic A's two one-channel streams give the
    // size for two buffers.
    ASSERT_EQ(hw.propertyDataSize(a, {hal::selector::streamConfiguration, hal::scope::input}, size), 0);
    EXPECT_EQ(size, hal::streamConfigurationSize(2));
    ASSERT_EQ(hw.propertyData(a, {hal::selector::streamConfiguration, hal::scope::input}, size, value), 0);
    EXPECT_EQ(std::get<hal::StreamConfiguration>(value).totalChannels(), 2u);
    // The speakers have no input streams, so their input-scope configuration has the size for zero
    // buffers.
    ASSERT_EQ(hw.propertyDataSize(s, {hal::selector::streamConfiguration, hal::scope::input}, size), 0);
    EXPECT_EQ(size, hal::streamConfigurationSize(0));

    hal::ObjectID defaultIn = 0, defaultOut = 0;
    // With no explicit choice, the first connected input and output devices are the defaults.
    ASSERT_EQ(hal::readObjectID(hw, hal::kSystemObject, {hal::selector::defaultInputDevice}, defaultIn), 0);
    ASSERT_EQ(hal::readObjectID(hw, hal::kSystemObject, {hal::selector::defaultOutputDevice}, defaultOut), 0);
    EXPECT_EQ(defaultIn, a);
    EXPECT_EQ(defaultOut, s);
}

TEST_F(SimMachineTest, ReadsOfUnknownObjectsPropertiesOrTooSmallBuffersFailWithTheirStatus) {
    const auto a = m->connect(mic("mic-a", "Mic A"));
    auto& hw = hardware();
    std::uint32_t size = 2;
    hal::PropertyValue value;
    // A 2-byte buffer is too small for the name. After raising the size to 8, an unknown object
    // gives badObject and an unknown selector gives unknownProperty.
    EXPECT_EQ(hw.propertyData(a, {hal::selector::name}, size, value), hal::status::badPropertySize);
    size = 8;
    EXPECT_EQ(hw.propertyData(9999, {hal::selector::name}, size, value), hal::status::badObject);
    EXPECT_EQ(hw.propertyData(a, {fourCharCode("zzzz")}, size, value), hal::status::unknownProperty);
}

TEST_F(SimMachineTest, AnInjectedPropertyFaultFailsOnlyTheChosenStepAndObject) {
    const auto a = m->connect(mic("mic-a", "Mic A"));
    const auto b = m->connect(mic("mic-b", "Mic B"));
    // The fault is limited to device a, the UID selector and the size-query step, and fails with
    // -50. Device b and the readString call after it both succeed.
    m->failProperty(a, hal::selector::deviceUID, -50, sim::PropertyStep::sizeQuery);
    auto& hw = hardware();
    std::uint32_t size = 0;
    EXPECT_EQ(hw.propertyDataSize(a, {hal::selector::deviceUID}, size), -50);
    EXPECT_EQ(hw.propertyDataSize(b, {hal::selector::deviceUID}, size), 0);
    std::string uid;
    EXPECT_EQ(hal::readString(hw, a, {hal::selector::deviceUID}, uid), 0);

    // With a count of 1, only the next read fails, on both steps. The read after it succeeds and
    // returns a, the first connected input.
    m->failProperty(hal::kSystemObject, hal::selector::defaultInputDevice, hal::status::unspecified,
                    sim::PropertyStep::both, 1);
    hal::ObjectID id = 0;
    EXPECT_EQ(hal::readObjectID(hw, hal::kSystemObject, {hal::selector::defaultInputDevice}, id),
              hal::status::unspecified);
    EXPECT_EQ(hal::readObjectID(hw, hal::kSystemObject, {hal::selector::defaultInputDevice}, id), 0);
    EXPECT_EQ(id, a);
}

TEST_F(SimMachineTest, ADefaultInputChangeCallsTheListenerOnItsQueueUntilRemoved) {
    m->connect(mic("mic-a", "Mic A"));
    const auto b = m->connect(mic("mic-b", "Mic B"));
    auto queue = DispatchQueue::makeSerial("listener-test");
    Recorder<hal::PropertyAddress> calls;
    // The listener is a shared pointer. Removal finds it by the same object, address, queue and
    // pointer that were used to add it.
    auto listener = std::make_shared<const hal::PropertyListener>([&](std::span<const hal::PropertyAddress> changed) {
        EXPECT_TRUE(queue->isCurrent());
        for (const auto& a : changed) calls.add(a);
    });
    const hal::PropertyAddress address{hal::selector::defaultInputDevice};
    ASSERT_EQ(hardware().addPropertyListener(hal::kSystemObject, address, *queue, listener), 0);
    EXPECT_EQ(m->listenerCount(hal::kSystemObject, hal::selector::defaultInputDevice), 1u);

    m->setDefaultInput("mic-b");
    ASSERT_TRUE(calls.waitForCount(1));
    EXPECT_EQ(calls.values()[0], address);
    EXPECT_EQ(m->defaultInput(), b);

    // Setting the default to the device that is already the default changes nothing and calls no
    // listener.
    m->setDefaultInput("mic-b");  // no change, no call
    ASSERT_EQ(hardware().removePropertyListener(hal::kSystemObject, address, *queue, listener), 0);
    // Removing the same listener a second time fails with illegalOperation.
    EXPECT_EQ(hardware().removePropertyListener(hal::kSystemObject, address, *queue, listener),
              hal::status::illegalOperation);
    m->setDefaultInput("mic-a");
    // A sync on the listener queue ensures any call queued by the mic-a change would already have
    // been counted.
    queue->sync([] {});
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(SimMachineTest, DisconnectingTheDefaultInputMakesTheNextInputDeviceTheDefault) {
    m->connect(mic("mic-a", "Mic A"));
    m->connect(speakers("spk", "Speakers"));
    const auto b = m->connect(mic("mic-b", "Mic B"));
    // The next input device becomes the default and the speakers are skipped. Once the last input
    // is gone, the default is kUnknownObject and the capture layer has no default.
    m->disconnect("mic-a");
    EXPECT_EQ(m->defaultInput(), b);
    m->disconnect("mic-b");
    EXPECT_EQ(m->defaultInput(), hal::kUnknownObject);
    EXPECT_EQ(captureSystem().defaultAudioDevice(), nullptr);
}

TEST_F(SimMachineTest, CaptureDevicesMirrorTheHardwareInputsTheCaptureLayerKnows) {
    m->connect(mic("mic-a", "Mic A"));
    m->connect(speakers("spk", "Speakers"));
    // Four devices are connected here, but only three deviceWasConnected notifications follow. The
    // capture layer lists only mic-a as audio. "agg", with its first flag false, is unknown to the
    // capture layer. "cam" is a capture-layer video device with no hardware object.
    m->connect(sim::SimDevice{"agg", "Aggregate", {2}, {}, false, false});
    m->connect(sim::SimDevice{"cam", "Camera", {}, {}, true, true});
    auto& cs = captureSystem();
    auto devices = cs.audioDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->uniqueID(), "mic-a");
    EXPECT_EQ(devices[0]->localizedName(), "Mic A");
    EXPECT_EQ(cs.defaultAudioDevice()->uniqueID(), "mic-a");
    EXPECT_EQ(cs.deviceWithUniqueID("agg"), nullptr);
    ASSERT_NE(cs.deviceWithUniqueID("cam"), nullptr);
    EXPECT_TRUE(cs.deviceWithUniqueID("cam")->hasMediaType(capture::MediaType::video));
    EXPECT_EQ(m->objectID("cam"), hal::kUnknownObject);
    EXPECT_EQ(kinds(), (std::vector<NotificationKind>{NotificationKind::deviceWasConnected,
                                                      NotificationKind::deviceWasConnected,
                                                      NotificationKind::deviceWasConnected}));
}

TEST_F(SimMachineTest, AnUndeterminedPermissionWaitsForTheTestsAnswer) {
    // While notDetermined, a request stays pending and the status is unchanged until
    // answerAccessRequest. Answering false sets the status to denied.
    m->setAuthorizationStatus(AuthorizationStatus::notDetermined);
    std::promise<bool> answer;
    // Capturing the promise by reference works only because the test waits for the answer before
    // the promise goes out of scope.
    captureSystem().requestAccess([&](bool granted) { answer.set_value(granted); });
    EXPECT_EQ(m->pendingAccessRequests(), 1u);
    EXPECT_EQ(captureSystem().authorizationStatus(), AuthorizationStatus::notDetermined);
    m->answerAccessRequest(false);
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_EQ(captureSystem().authorizationStatus(), AuthorizationStatus::denied);
    EXPECT_EQ(m->accessRequestCount(), 1u);
}

TEST_F(SimMachineTest, ADecidedPermissionAnswersARequestAtOnce) {
    for (auto [status, expected] : std::array{std::pair{AuthorizationStatus::authorized, true},
                                              std::pair{AuthorizationStatus::denied, false},
                                              std::pair{AuthorizationStatus::restricted, false}}) {
        // A status that is already decided answers immediately, with true only for authorized.
        m->setAuthorizationStatus(status);
        std::promise<bool> answer;
        captureSystem().requestAccess([&](bool granted) { answer.set_value(granted); });
        auto future = answer.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(future.get(), expected);
    }
}

// Adds a running pipeline on top of SimMachineTest: mic-a as the default device, one device input
// and one audio data output. The output's delegate records each buffer's sample count on the
// delivery queue.
struct SimSessionTest : SimMachineTest {
    void SetUp() override {
        SimMachineTest::SetUp();
        m->connect(mic("mic-a", "Mic A"));
        session = captureSystem().makeSession();
        input = captureSystem().makeDeviceInput(captureSystem().defaultAudioDevice());
        output = std::make_shared<capture::AudioDataOutput>();
        // The queue member has a default initializer, so it already exists when the constructor
        // finishes and before SetUp hands it to the delegate.
        output->setSampleBufferDelegate([this](const media::SampleBuffer& b) { buffers.add(b.numSamples()); },
                                        queue);
        session->addInput(input);
        session->addOutput(output);
    }
    std::shared_ptr<capture::CaptureSession> session;
    std::shared_ptr<capture::DeviceInput> input;
    std::shared_ptr<capture::AudioDataOutput> output;
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::makeSerial("delivery");
    Recorder<std::int64_t> buffers;
};

TEST_F(SimSessionTest, ARunningSessionDeliversPushedAudioInOrderAndReportsStartAndStopOnMain) {
    EXPECT_EQ(session->inputs().size(), 1u);
    // An input or output already in the session cannot be added again.
    EXPECT_FALSE(session->canAddInput(*input));
    EXPECT_FALSE(session->canAddOutput(*output));
    const std::vector<float> samples(100, 0.5f);
    // The return value counts deliveries: 0 while the session is not running, and 1 per push while
    // it runs with its one output.
    EXPECT_EQ(m->pushSamples<float>("mic-a", samples), 0u);  // not running yet
    session->startRunning();
    EXPECT_TRUE(session->isRunning());
    EXPECT_EQ(m->pushSamples<float>("mic-a", samples), 1u);
    // The 10-sample slice arrives as a second buffer after the 100-sample one, in push order.
    EXPECT_EQ(m->pushSamples<float>("mic-a", std::span(samples).first(10)), 1u);
    ASSERT_TRUE(buffers.waitForCount(2));
    EXPECT_EQ(buffers.values(), (std::vector<std::int64_t>{100, 10}));
    session->stopRunning();
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(m->pushSamples<float>("mic-a", samples), 0u);
    // With the extra arguments 1, true, true, the push is still delivered after stopRunning.
    EXPECT_EQ(m->pushSamples<float>("mic-a", samples, 1, true, true), 1u);
    ASSERT_TRUE(buffers.waitForCount(3));
    auto k = kinds();
    // The last two notifications are start and then stop, and the final one points at this
    // session.
    EXPECT_EQ(std::vector(k.end() - 2, k.end()), (std::vector<NotificationKind>{
                                                     NotificationKind::sessionDidStartRunning,
                                                     NotificationKind::sessionDidStopRunning}));
    EXPECT_EQ(notes.values().back().session, session.get());
}

TEST_F(SimSessionTest, InjectedFaultsFailTheirCallsWithTheirErrors) {
    auto device = captureSystem().defaultAudioDevice();
    // failNext fails only the next call of that kind with the given code and description. The
    // failed lock leaves the device unlocked, and the retry succeeds.
    m->failNext(sim::Fault::lockForConfiguration, capture::makeError(-42, "locked"));
    try {
        device->lockForConfiguration();
        FAIL() << "lock should fail";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), -42);
        EXPECT_EQ(e.description(), "locked");
    }
    EXPECT_FALSE(m->isLockedForConfiguration("mic-a"));
    device->lockForConfiguration();
    EXPECT_TRUE(m->isLockedForConfiguration("mic-a"));
    device->unlockForConfiguration();
    EXPECT_FALSE(m->isLockedForConfiguration("mic-a"));

    // Without an explicit error the fault still throws PlatformError. The next makeDeviceInput
    // succeeds.
    m->failNext(sim::Fault::makeDeviceInput);
    EXPECT_THROW(captureSystem().makeDeviceInput(device), PlatformError);
    auto second = captureSystem().makeDeviceInput(device);
    m->failNext(sim::Fault::addInput);
    EXPECT_FALSE(session->canAddInput(*second));
    m->failNext(sim::Fault::addOutput);
    EXPECT_FALSE(session->canAddOutput(capture::AudioDataOutput()));

    // A failed startRunning does not throw. The session stays stopped and a sessionRuntimeError
    // carrying the code and capture::kErrorDomain is posted on main.
    m->failNext(sim::Fault::startRunning, capture::makeError(-11819, "reset"));
    session->startRunning();
    EXPECT_FALSE(session->isRunning());
    drainMain();
    const auto last = notes.values().back();
    EXPECT_EQ(last.kind, NotificationKind::sessionRuntimeError);
    ASSERT_TRUE(last.error.has_value());
    EXPECT_EQ(last.error->code(), -11819);
    EXPECT_EQ(last.error->domain(), capture::kErrorDomain);
}

TEST_F(SimSessionTest, DisconnectingTheRecordedDeviceReportsARuntimeErrorAndTheDisconnection) {
    session->startRunning();
    // Disconnecting while running posts deviceWasDisconnected and then a runtime error with code
    // deviceWasDisconnected. The input's device object then refuses to lock.
    m->disconnect("mic-a");
    auto k = kinds();
    ASSERT_GE(k.size(), 2u);
    EXPECT_EQ(std::vector(k.end() - 2, k.end()), (std::vector<NotificationKind>{
                                                     NotificationKind::deviceWasDisconnected,
                                                     NotificationKind::sessionRuntimeError}));
    EXPECT_EQ(notes.values().back().error->code(), capture::errorCode::deviceWasDisconnected);
    EXPECT_THROW(input->device()->lockForConfiguration(), PlatformError);
}

}  // namespace
