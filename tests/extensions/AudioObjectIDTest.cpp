/*
 * Tests AudioObjectID reads against the simulated machine, starting each test from a reset machine
 * with one connected device whose object id the fixture keeps. Reads cover that device, the system
 * object's default output and a process tap. Faults are armed per property and step with
 * failProperty. Each failing read must surface as a CoreAudioTapCaptureError of kind dataReadError
 * with its fixed message. Resetting in both SetUp and TearDown keeps devices and armed faults from
 * carrying over between tests.
 */
#include <gtest/gtest.h>

#include "extensions/AudioObjectID.h"
#include "platform/Platform.h"
#include "platform/core/Uuid.h"
#include "platform/sim/SimMachine.h"

using namespace audrel;
namespace sim = platform::sim;
using Case = CoreAudioTapCaptureError::Case;

namespace {

class AudioObjectIDTest : public ::testing::Test {
protected:
    void SetUp() override {
        m = &sim::useSimulatedMachine();
        // Resetting before the connect means the speakers are the only device and no fault from an
        // earlier test is still armed.
        m->reset();
        // connect returns the new device's object id, which the tests compare with what the reads
        // return.
        speakers = m->connect(sim::SimDevice{"spk-uid", "Speakers", {}, {2}, true, false});
    }
    void TearDown() override { m->reset(); }

    // Runs the read and requires it to throw CoreAudioTapCaptureError. A read that returns
    // normally is recorded as a failure, and an exception of any other type is not caught here, so
    // the test framework reports it.
    template <class F>
    static void expectDataReadError(F&& read) {
        try {
            read();
            ADD_FAILURE() << "the read did not fail";
        } catch (const CoreAudioTapCaptureError& e) {
            EXPECT_EQ(e.kind(), Case::dataReadError);
            EXPECT_STREQ(e.what(), "Failed to read audio data from tap");
        }
    }

    sim::SimMachine* m = nullptr;
    hal::ObjectID speakers = 0;
};

TEST_F(AudioObjectIDTest, UnknownIsTheOnlyInvalidIdentifier) {
    // Only unknown is invalid: 12345 counts as valid although no object with that id exists.
    EXPECT_FALSE(AudioObjectID(AudioObjectID::unknown).isValid());
    EXPECT_TRUE(AudioObjectID(AudioObjectID::unknown).isUnknown());
    EXPECT_TRUE(AudioObjectID(12345).isValid());
    EXPECT_EQ(AudioObjectID::system, 1u);
    // The address for a selector carries a fixed scope constant and element 0, whatever the
    // selector.
    const auto address = getPropertyAddress(hal::selector::defaultOutputDevice);
    EXPECT_EQ(address.scope, 0x676C6F62u);
    EXPECT_EQ(address.element, 0u);
}

TEST_F(AudioObjectIDTest, ReadsDefaultOutputAndItsUid) {
    const AudioObjectID device = AudioObjectID::readDefaultOutputDevice();
    EXPECT_EQ(device.value, speakers);
    EXPECT_EQ(device.readDeviceUID(), "spk-uid");
    EXPECT_EQ(device.readString(hal::selector::name), "Speakers");
}

TEST_F(AudioObjectIDTest, NoDefaultOutputIsUnknownNotAFailure) {
    // With the only device gone, the read gives the unknown id and throws nothing.
    m->disconnect("spk-uid");
    EXPECT_TRUE(AudioObjectID::readDefaultOutputDevice().isUnknown());
}

TEST_F(AudioObjectIDTest, DefaultOutputAskedOfAnotherObjectFailsBeforeAsking) {
    // A one-shot fault that the refused read must not use up.
    m->failProperty(hal::kUnknownObject, hal::selector::defaultOutputDevice, hal::status::unspecified,
                    sim::PropertyStep::sizeQuery, 1);
    // The first read is refused because it is asked of a device, not the system object, so the
    // armed fault stays unused. The next read of the system object then uses the fault and fails,
    // and the third read succeeds.
    expectDataReadError([&] { AudioObjectID(speakers).readDefaultOutputDeviceOfSystem(); });
    expectDataReadError([] { AudioObjectID::readDefaultOutputDevice(); });
    EXPECT_EQ(AudioObjectID::readDefaultOutputDevice().value, speakers);
}

TEST_F(AudioObjectIDTest, EveryFailingStepOfAnyPropertyIsDataReadError) {
    for (auto step : {sim::PropertyStep::sizeQuery, sim::PropertyStep::dataRead}) {
        for (auto selector : {hal::selector::deviceUID, hal::selector::defaultOutputDevice}) {
            // Each fault is armed for one use and is used up by the read that follows, so each of
            // the four step and selector pairs starts with no fault left from the one before.
            m->failProperty(hal::kUnknownObject, selector, hal::status::parameterError, step, 1);
            expectDataReadError([&] {
                if (selector == hal::selector::deviceUID) {
                    AudioObjectID(speakers).readDeviceUID();
                } else {
                    AudioObjectID::readDefaultOutputDevice();
                }
            });
        }
    }
    // A device has no tap format; the wrong value type fails too.
    expectDataReadError([&] { AudioObjectID(speakers).readAudioTapStreamBasicDescription(); });
    expectDataReadError([&] { AudioObjectID(speakers).read<std::uint32_t>(hal::selector::deviceUID, 0u); });
}

TEST_F(AudioObjectIDTest, ReadsATapsFormat) {
    auto description = hal::TapDescription::monoGlobalTapExcluding({});
    description.uuid = platform::makeUuidString();
    hal::ObjectID tap = 0;
    // createProcessTap reports a status and writes the new tap's id through its out parameter. The
    // ASSERT stops the test before a read of id 0 could happen.
    ASSERT_EQ(platform::hardware().createProcessTap(description, tap), hal::status::noError);
    const auto format = AudioObjectID(tap).readAudioTapStreamBasicDescription();
    // The tap was described as mono, so its format has one channel of float32 samples.
    EXPECT_EQ(format.channelCount, 1u);
    EXPECT_EQ(format.sampleType, platform::media::SampleType::float32);
}

}  // namespace
