// The system-audio consent trigger on the simulated machine: which hardware calls it makes, in order,
// what it leaves behind, and where each failure ends it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "SpeakersFixture.h"
#include "SystemAudioPrompt.h"
#include "platform/Platform.h"
#include "platform/hal/FourCharCode.h"
#include "platform/sim/SimMachine.h"

using namespace audrel::platform;
using audrel::permissions::triggerSystemAudioPrompt;
using sim::HalCall;
using sim::PropertyStep;

namespace {

// Unpacks a 32-bit selector into four characters, most significant byte first, using shifts of 24,
// 16, 8 and 0. A space byte is kept as is, which is why one recorded name reads "uid " with a
// trailing space.
std::string selectorText(std::uint32_t selector) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>((selector >> (24 - 8 * i)) & 0xff);
    return text;
}

// Forwards to the simulated machine's hardware layer and notes every call, with the property's selector
// for reads ("size sOut", "read uid ").
class RecordingHardware final : public hal::AudioHardware {
public:
    // Only a reference is held, so the wrapped hardware must outlive the recorder.
    explicit RecordingHardware(hal::AudioHardware& inner) : inner_(inner) {}

    // Each override notes its call first and then forwards it, returning the inner status
    // unchanged, so the recorded order is the order of the calls made.
    hal::Status propertyDataSize(hal::ObjectID object, const hal::PropertyAddress& address,
                                 std::uint32_t& outDataSize) const override {
        note("size " + selectorText(address.selector));
        return inner_.propertyDataSize(object, address, outDataSize);
    }
    hal::Status propertyData(hal::ObjectID object, const hal::PropertyAddress& address, std::uint32_t& ioDataSize,
                             hal::PropertyValue& value) const override {
        note("read " + selectorText(address.selector));
        return inner_.propertyData(object, address, ioDataSize, value);
    }
    hal::Status addPropertyListener(hal::ObjectID object, const hal::PropertyAddress& address, DispatchQueue& queue,
                                    hal::PropertyListenerRef listener) override {
        note("addPropertyListener");
        return inner_.addPropertyListener(object, address, queue, std::move(listener));
    }
    hal::Status removePropertyListener(hal::ObjectID object, const hal::PropertyAddress& address, DispatchQueue& queue,
                                       const hal::PropertyListenerRef& listener) override {
        note("removePropertyListener");
        return inner_.removePropertyListener(object, address, queue, listener);
    }
    hal::Status createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap) override {
        note("createProcessTap");
        return inner_.createProcessTap(description, outTap);
    }
    hal::Status destroyProcessTap(hal::ObjectID tap) override {
        note("destroyProcessTap");
        return inner_.destroyProcessTap(tap);
    }
    hal::Status createAggregateDevice(const hal::AggregateDeviceDescription& description,
                                      hal::ObjectID& outDevice) override {
        note("createAggregateDevice");
        return inner_.createAggregateDevice(description, outDevice);
    }
    hal::Status destroyAggregateDevice(hal::ObjectID device) override {
        note("destroyAggregateDevice");
        return inner_.destroyAggregateDevice(device);
    }
    hal::Status createIOProcID(hal::ObjectID device, DispatchQueue& queue, hal::IOBlock block,
                               hal::IOProcID& outProc) override {
        note("createIOProcID");
        return inner_.createIOProcID(device, queue, std::move(block), outProc);
    }
    hal::Status destroyIOProcID(hal::ObjectID device, hal::IOProcID proc) override {
        note("destroyIOProcID");
        return inner_.destroyIOProcID(device, proc);
    }
    hal::Status deviceStart(hal::ObjectID device, hal::IOProcID proc) override {
        note("deviceStart");
        return inner_.deviceStart(device, proc);
    }
    hal::Status deviceStop(hal::ObjectID device, hal::IOProcID proc) override {
        note("deviceStop");
        return inner_.deviceStop(device, proc);
    }

    // The copy is taken under the lock, so the caller gets a consistent snapshot rather than a
    // view of the live vector.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Declared const because the const property overrides must also record, which is why the mutex
    // and the vector are mutable.
    void note(std::string call) const {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    hal::AudioHardware& inner_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;
// The full call sequence of a trigger that succeeds. It creates the tap and reads the size and
// data of sOut, uid and tfmt in that order. It then creates the aggregate device, and the IO
// procedure is created and destroyed without deviceStart. Failure tests compare against a prefix
// of this list.
const Calls kAllSteps = {"createProcessTap",      "size sOut", "read sOut", "size uid ",      "read uid ",
                         "size tfmt",             "read tfmt", "createAggregateDevice", "createIOProcID",
                         "destroyIOProcID"};
// Gives the first count steps, for example firstSteps(3) = createProcessTap, "size sOut", "read
// sOut"; count must not exceed the list's ten entries.
Calls firstSteps(std::size_t count) { return Calls(kAllSteps.begin(), kAllSteps.begin() + static_cast<long>(count)); }

class SystemAudioPromptTest : public SpeakersFixture {
protected:
    // Runs the trigger on the main queue, as the tool does.
    Calls trigger() {
        // A new recorder per call means every returned list starts empty, even when a test
        // triggers twice.
        RecordingHardware recording(hardware());
        // sync returns only after the trigger has finished, so the calls read next are complete.
        DispatchQueue::main().sync([&] { triggerSystemAudioPrompt(recording); });
        return recording.calls();
    }
};

TEST_F(SystemAudioPromptTest, CreatesAnUnmutedStereoGlobalTapAndAPrivateAggregateDeviceAndLeavesBoth) {
    EXPECT_EQ(trigger(), kAllSteps);

    // The tap is still present after the trigger returns, so the trigger leaves it in place.
    const auto taps = m->taps();
    ASSERT_EQ(taps.size(), 1u);
    // The uuid is copied from the created tap because it is generated per call, and the mute
    // behavior is set to unmuted. Any other field that differs from a stereo global tap excluding
    // no processes fails the comparison.
    auto expectedTap = hal::TapDescription::stereoGlobalTapExcluding({});
    expectedTap.uuid = taps[0].description.uuid;
    expectedTap.muteBehavior = hal::TapMuteBehavior::unmuted;
    EXPECT_EQ(taps[0].description, expectedTap);
    EXPECT_TRUE(taps[0].description.processes.empty());
    // 36 characters is the length of a hyphenated UUID text, 8-4-4-4-12 with four hyphens.
    EXPECT_EQ(taps[0].description.uuid.size(), 36u);

    const auto aggregates = m->aggregateDevices();
    ASSERT_EQ(aggregates.size(), 1u);
    const auto& d = aggregates[0].description;
    EXPECT_EQ(d.uid.size(), 36u);
    EXPECT_NE(d.uid, taps[0].description.uuid);
    // The name is "GlobalTap-" followed by the aggregate's own uid, so it changes with every
    // trigger.
    EXPECT_EQ(d.name, "GlobalTap-" + d.uid);
    EXPECT_EQ(d.mainSubDevice, std::optional<hal::NullableText>(hal::NullableText("speakers-uid")));
    EXPECT_TRUE(d.isPrivate);
    EXPECT_FALSE(d.isStacked);
    EXPECT_TRUE(d.tapAutoStart);
    EXPECT_EQ(d.subDevices, (std::vector<hal::AggregateSubDevice>{{hal::NullableText("speakers-uid")}}));
    // The aggregate refers to the tap it just created by that tap's uuid.
    EXPECT_EQ(d.taps, (std::vector<hal::AggregateSubTap>{{taps[0].description.uuid, true}}));
    // The IO procedure was made and taken away again; nothing was started.
    EXPECT_TRUE(aggregates[0].ioProcs.empty());
    EXPECT_TRUE(aggregates[0].runningIOProcs.empty());
}

TEST_F(SystemAudioPromptTest, TheSystemOutputDeviceIsTheOneNamedEvenWhenTheDefaultOutputDiffers) {
    m->connect(sim::SimDevice{"headphones-uid", "Headphones", {}, {2}, true, false});
    m->setDefaultOutput("headphones-uid");
    m->setDefaultSystemOutput("speakers-uid");

    // The aggregate's sub device follows the system output setting, not the default output.
    trigger();

    const auto aggregates = m->aggregateDevices();
    ASSERT_EQ(aggregates.size(), 1u);
    EXPECT_EQ(aggregates[0].description.subDevices[0].uid, hal::NullableText("speakers-uid"));
}

TEST_F(SystemAudioPromptTest, AFailedTapCreationReadsNothingAndCreatesNothingElse) {
    // failCall is set again on each pass, and each pass must stop after the first call with
    // nothing created.
    for (hal::Status status : {hal::status::unspecified, hal::status::illegalOperation, hal::status::noError}) {
        // noError with no identifier handed back counts as a failure too.
        m->failCall(HalCall::createProcessTap, status);
        // Only the tap creation is recorded: no property is read after it fails.
        EXPECT_EQ(trigger(), firstSteps(1)) << status;
        EXPECT_TRUE(m->taps().empty());
        EXPECT_TRUE(m->aggregateDevices().empty());
    }
}

TEST_F(SystemAudioPromptTest, AFailedOutputDeviceReadEndsWithTheTapCreatedAndNothingElse) {
    // A failed size query stops after "size sOut", and a failed data read stops after "read sOut".
    // Each pass resets and reconnects, so the tap from the previous pass is not counted.
    for (auto [step, calls] : {std::pair{PropertyStep::sizeQuery, firstSteps(2)}, std::pair{PropertyStep::dataRead, firstSteps(3)}}) {
        m->reset();
        connectSpeakers();
        m->failProperty(hal::kSystemObject, hal::selector::defaultSystemOutputDevice, hal::status::unspecified, step);
        EXPECT_EQ(trigger(), calls);
        EXPECT_EQ(m->taps().size(), 1u);
        EXPECT_TRUE(m->aggregateDevices().empty());
    }
}

TEST_F(SystemAudioPromptTest, AFailedUIDReadGoesOnWithNullValuesForTheMainAndTheSubDevice) {
    for (auto step : {PropertyStep::sizeQuery, PropertyStep::dataRead}) {
        m->reset();
        const auto id = connectSpeakers();
        // The trigger keeps going after this failure instead of stopping, unlike a failed output
        // device read.
        m->failProperty(id, hal::selector::deviceUID, hal::status::badObject, step);

        const Calls calls = trigger();

        Calls expected = kAllSteps;
        // Removes "read uid ", the fifth step, since no data read follows a failed size query.
        if (step == PropertyStep::sizeQuery) expected.erase(expected.begin() + 4);  // no data read after the size
        EXPECT_EQ(calls, expected);
        const auto aggregates = m->aggregateDevices();
        ASSERT_EQ(aggregates.size(), 1u);
        // The entries are there, holding null.
        EXPECT_EQ(aggregates[0].description.mainSubDevice, std::optional<hal::NullableText>(hal::NullableText()));
        EXPECT_EQ(aggregates[0].description.subDevices, (std::vector<hal::AggregateSubDevice>{{std::nullopt}}));
    }
}

TEST_F(SystemAudioPromptTest, WithoutAnySystemOutputDeviceTheUIDIsNullAndTheRequestGoesOn) {
    m->reset();  // no device: 'sOut' reads 0, whose UID cannot be read
    trigger();
    const auto aggregates = m->aggregateDevices();
    ASSERT_EQ(aggregates.size(), 1u);
    EXPECT_EQ(aggregates[0].description.mainSubDevice, std::optional<hal::NullableText>(hal::NullableText()));
}

TEST_F(SystemAudioPromptTest, AFailedTapFormatReadCreatesNoAggregateDeviceAndLeavesTheTap) {
    // Count 6 ends at "size tfmt" and count 7 at "read tfmt", so the aggregate device is never
    // attempted.
    for (auto [step, count] : {std::pair{PropertyStep::sizeQuery, 6u}, std::pair{PropertyStep::dataRead, 7u}}) {
        m->reset();
        connectSpeakers();
        m->failProperty(hal::kUnknownObject, hal::selector::tapFormat, hal::status::unspecified, step);
        EXPECT_EQ(trigger(), firstSteps(count));
        EXPECT_EQ(m->taps().size(), 1u);
        EXPECT_TRUE(m->aggregateDevices().empty());
    }
}

TEST_F(SystemAudioPromptTest, AFailedAggregateDeviceCreationMakesNoIOProcedure) {
    // There is no reset between passes, so each pass leaves its own tap behind; that is why two
    // taps are counted after the loop.
    for (hal::Status status : {hal::status::unspecified, hal::status::noError}) {
        m->failCall(HalCall::createAggregateDevice, status);
        EXPECT_EQ(trigger(), firstSteps(8)) << status;
    }
    EXPECT_EQ(m->taps().size(), 2u);
    EXPECT_TRUE(m->aggregateDevices().empty());
}

TEST_F(SystemAudioPromptTest, ATapFormatThatDescribesNoStreamMakesNoIOProcedure) {
    media::StreamDescription none;
    // A zero channel count stands for a format that describes no stream.
    none.channelCount = 0;
    m->setTapFormat(none);
    // Eight steps: the aggregate device is created and kept, but the IO procedure is never made.
    EXPECT_EQ(trigger(), firstSteps(8));
    EXPECT_EQ(m->aggregateDevices().size(), 1u);
}

TEST_F(SystemAudioPromptTest, AFailedIOProcedureCreationDestroysNothing) {
    for (hal::Status status : {hal::status::unspecified, hal::status::noError}) {
        m->failCall(HalCall::createIOProc, status);
        // The list ends at createIOProcID, so destroyIOProcID is not called when creation failed.
        EXPECT_EQ(trigger(), firstSteps(9)) << status;
    }
    // Covers the aggregates from both passes, none of which keeps an IO procedure.
    for (const auto& aggregate : m->aggregateDevices()) EXPECT_TRUE(aggregate.ioProcs.empty());
}

TEST_F(SystemAudioPromptTest, TheIOProcedureThatWasMadeIsTheOneDestroyed) {
    m->failCall(HalCall::destroyIOProc, hal::status::unspecified);  // so that it stays to be seen
    EXPECT_EQ(trigger(), kAllSteps);
    const auto aggregates = m->aggregateDevices();
    ASSERT_EQ(aggregates.size(), 1u);
    // With destruction failing, the procedure stays registered, so exactly one was made and it was
    // the one passed to destroyIOProcID.
    EXPECT_EQ(aggregates[0].ioProcs.size(), 1u);
    EXPECT_TRUE(aggregates[0].runningIOProcs.empty());
}

TEST_F(SystemAudioPromptTest, TwoRequestsMakeTwoTapsAndTwoAggregateDevicesThatDiffer) {
    trigger();
    trigger();
    const auto taps = m->taps();
    const auto aggregates = m->aggregateDevices();
    ASSERT_EQ(taps.size(), 2u);
    ASSERT_EQ(aggregates.size(), 2u);
    // Each trigger generates fresh identifiers, so neither tap uuids nor aggregate uids nor names
    // repeat.
    EXPECT_NE(taps[0].description.uuid, taps[1].description.uuid);
    EXPECT_NE(aggregates[0].description.uid, aggregates[1].description.uid);
    EXPECT_NE(aggregates[0].description.name, aggregates[1].description.name);
    // The second aggregate refers to the second tap, not to the first one.
    EXPECT_EQ(aggregates[1].description.taps[0].uid, taps[1].description.uuid);
}

}  // namespace
