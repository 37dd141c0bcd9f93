/*
 * Drives the simulated process-tap path through the hardware layer: a tap built from a
 * description, a private aggregate device over that tap, and an IO procedure on a test queue. The
 * IO procedure is started, fed samples, stopped and torn down in reverse order of creation. The
 * fixture connects one speaker device, which becomes the tap's output device and the default
 * system output. startIO records each cycle's first input buffer and whether the cycle ran on the
 * test queue. Other tests inject per-call failures, hold and release cycles, change the tap format
 * and move the default system output.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "Recorder.h"
#include "platform/Platform.h"
#include "platform/core/Uuid.h"
#include "platform/sim/SimMachine.h"

using namespace audrel::platform;

namespace {

sim::SimDevice speakers(std::string uid, std::string name) {
    return sim::SimDevice{std::move(uid), std::move(name), {}, {2}, true, false};
}

hal::TapDescription monoTap() {
    // Each call gets a fresh UUID. A description without one is refused with parameterError, as
    // the last refusal test shows.
    auto d = hal::TapDescription::monoGlobalTapExcluding({});
    d.uuid = makeUuidString();
    return d;
}

hal::AggregateDeviceDescription aggregateOver(const hal::TapDescription& tap) {
    hal::AggregateDeviceDescription d;
    d.uid = makeUuidString();
    // The name is built from the UID, as the format test expects. isPrivate keeps the device out
    // of the system device list, and the tap is referred to by its UUID.
    d.name = "GlobalTap-" + d.uid;
    d.isPrivate = true;
    d.taps = {{tap.uuid, true}};
    return d;
}

// Samples are copied out of the block's input buffer, so the recorder keeps its own data after the
// block returns.
struct Cycle {
    std::vector<float> samples;
    bool onQueue = false;
};

class SimProcessTapTest : public ::testing::Test {
protected:
    void SetUp() override {
        m = &sim::useSimulatedMachine();
        m->reset();
        m->connect(speakers("spk", "Speakers"));
    }
    void TearDown() override { m->reset(); }

    // A tap, an aggregate device over it and a started IO procedure that records what it receives.
    void startIO() {
        tapDescription = monoTap();
        // An ASSERT failing inside this void helper returns only from startIO, and the calling
        // test goes on running.
        ASSERT_EQ(hw().createProcessTap(tapDescription, tap), hal::status::noError);
        ASSERT_EQ(hw().createAggregateDevice(aggregateOver(tapDescription), device), hal::status::noError);
        ASSERT_EQ(hw().createIOProcID(device, *queue,
                                      [this](const hal::AudioTimeStamp&, const media::AudioBufferList& in,
                                             const hal::AudioTimeStamp&, media::AudioBufferList&,
                                             const hal::AudioTimeStamp&) {
                                          Cycle c;
                                          c.onQueue = queue->isCurrent();
                                          const auto& b = in.buffers.at(0);
                                          // The buffer is read as floats: a 12-byte buffer, for
                                          // example, becomes 3 samples. at(0) throws if the cycle
                                          // carries no buffers.
                                          c.samples.resize(b.byteSize / sizeof(float));
                                          std::memcpy(c.samples.data(), b.data, b.byteSize);
                                          cycles.add(std::move(c));
                                      },
                                      proc),
                  hal::status::noError);
        ASSERT_EQ(hw().deviceStart(device, proc), hal::status::noError);
    }

    hal::AudioHardware& hw() { return hardware(); }

    sim::SimMachine* m = nullptr;
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::makeSerial("test.io");
    Recorder<Cycle> cycles;
    hal::TapDescription tapDescription;
    hal::ObjectID tap = 0, device = 0;
    hal::IOProcID proc = hal::kNoIOProc;
};

TEST_F(SimProcessTapTest, TapHasItsFormatAndAggregateDeviceItsNameAndUid) {
    startIO();
    std::uint32_t size = 0;
    ASSERT_EQ(hw().propertyDataSize(tap, {hal::selector::tapFormat}, size), hal::status::noError);
    EXPECT_EQ(size, sizeof(media::StreamDescription));
    hal::PropertyValue value;
    ASSERT_EQ(hw().propertyData(tap, {hal::selector::tapFormat}, size, value), hal::status::noError);
    const auto format = std::get<media::StreamDescription>(value);
    // The default tap format is mono at 48000 Hz.
    EXPECT_EQ(format.channelCount, 1u);
    EXPECT_EQ(format.sampleRate, 48000);

    std::string name, uid;
    ASSERT_EQ(hal::readString(hw(), device, {hal::selector::name}, name), hal::status::noError);
    ASSERT_EQ(hal::readString(hw(), device, {hal::selector::deviceUID}, uid), hal::status::noError);
    EXPECT_EQ(name, "GlobalTap-" + uid);
    const auto aggregates = m->aggregateDevices();
    ASSERT_EQ(aggregates.size(), 1u);
    // After deviceStart, the aggregate lists proc as running, and the tap's output device is the
    // speaker connected in SetUp.
    EXPECT_EQ(aggregates[0].runningIOProcs, std::vector<hal::IOProcID>{proc});
    EXPECT_EQ(m->taps().at(0).outputDevice, m->objectID("spk"));
    // Private: not among the devices.
    hal::PropertyValue list;
    // 64 bytes is room enough. Only the speakers are listed, because the aggregate is private.
    std::uint32_t listSize = 64;
    ASSERT_EQ(hw().propertyData(hal::kSystemObject, {hal::selector::devices}, listSize, list), hal::status::noError);
    EXPECT_EQ(std::get<std::vector<hal::ObjectID>>(list).size(), 1u);
}

TEST_F(SimProcessTapTest, PushedAudioRunsTheBlockOnItsQueueOnlyWhileStarted) {
    startIO();
    const std::array<float, 3> samples{0.25f, -0.5f, 1.0f};
    // The count is the number of started IO procedures that received the cycle: 1 here, and 0 once
    // stopped.
    EXPECT_EQ(m->pushTapSamples<float>(samples), 1u);
    ASSERT_TRUE(cycles.waitForCount(1));
    EXPECT_TRUE(cycles.values()[0].onQueue);
    EXPECT_EQ(cycles.values()[0].samples, std::vector<float>(samples.begin(), samples.end()));

    ASSERT_EQ(hw().deviceStop(device, proc), hal::status::noError);
    EXPECT_EQ(m->pushTapSamples<float>(samples), 0u);
    ASSERT_EQ(hw().destroyIOProcID(device, proc), hal::status::noError);
    // Destroying an IO procedure that is already gone fails with badObject.
    EXPECT_EQ(hw().destroyIOProcID(device, proc), hal::status::badObject);
    ASSERT_EQ(hw().destroyAggregateDevice(device), hal::status::noError);
    ASSERT_EQ(hw().destroyProcessTap(tap), hal::status::noError);
    EXPECT_TRUE(m->taps().empty());
    EXPECT_TRUE(m->aggregateDevices().empty());
}

TEST_F(SimProcessTapTest, HeldCyclesStillReachAProcedureStoppedMeanwhile) {
    startIO();
    // While held, a push is accepted (it returns 1) but not delivered. On release the cycle still
    // reaches the procedure even though it was stopped in between.
    m->holdTapCycles();
    const std::array<float, 1> one{0.5f};
    EXPECT_EQ(m->pushTapSamples<float>(one), 1u);
    ASSERT_EQ(hw().deviceStop(device, proc), hal::status::noError);
    EXPECT_EQ(cycles.size(), 0u);
    m->releaseTapCycles();
    EXPECT_TRUE(cycles.waitForCount(1));
}

TEST_F(SimProcessTapTest, EveryCallFailsOnDemandAndChangesNothing) {
    struct Case {
        sim::HalCall call;
        hal::Status status;
    };
    const Case cases[] = {
        {sim::HalCall::createProcessTap, hal::status::unspecified},
        {sim::HalCall::createAggregateDevice, hal::status::parameterError},
        {sim::HalCall::createIOProc, hal::status::badDevice},
        {sim::HalCall::deviceStart, hal::status::badDevice},
        {sim::HalCall::deviceStop, hal::status::parameterError},
        {sim::HalCall::destroyIOProc, hal::status::parameterError},
        {sim::HalCall::destroyAggregateDevice, hal::status::parameterError},
        {sim::HalCall::destroyProcessTap, hal::status::parameterError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.call));
        // Each case starts from a reset machine, so the speakers must be connected again.
        m->reset();
        m->connect(speakers("spk", "Speakers"));
        const auto desc = monoTap();
        hal::ObjectID t = 0, d = 0;
        hal::IOProcID p = hal::kNoIOProc;
        const auto block = [](const hal::AudioTimeStamp&, const media::AudioBufferList&, const hal::AudioTimeStamp&,
                              media::AudioBufferList&, const hal::AudioTimeStamp&) {};
        m->failCall(c.call, c.status);
        // Expects the injected status only from the failing call and noError from every other
        // call. Returns success so that a failed create ends the chain.
        auto step = [&](sim::HalCall call, auto&& run) {
            const hal::Status got = run();
            EXPECT_EQ(got, call == c.call ? c.status : hal::status::noError);
            return got == hal::status::noError;
        };
        if (!step(sim::HalCall::createProcessTap, [&] { return hw().createProcessTap(desc, t); })) {
            EXPECT_TRUE(m->taps().empty());
            continue;
        }
        if (!step(sim::HalCall::createAggregateDevice, [&] { return hw().createAggregateDevice(aggregateOver(desc), d); })) {
            EXPECT_TRUE(m->aggregateDevices().empty());
            continue;
        }
        if (!step(sim::HalCall::createIOProc, [&] { return hw().createIOProcID(d, *queue, block, p); })) {
            EXPECT_TRUE(m->aggregateDevices().at(0).ioProcs.empty());
            continue;
        }
        const bool started = step(sim::HalCall::deviceStart, [&] { return hw().deviceStart(d, p); });
        // A failed start leaves no running procedure. The stop after it is still expected to
        // succeed.
        EXPECT_EQ(m->aggregateDevices().at(0).runningIOProcs.size(), started ? 1u : 0u);
        step(sim::HalCall::deviceStop, [&] { return hw().deviceStop(d, p); });
        // A failed destroy leaves its object in place.
        if (!step(sim::HalCall::destroyIOProc, [&] { return hw().destroyIOProcID(d, p); })) {
            EXPECT_EQ(m->aggregateDevices().at(0).ioProcs.size(), 1u);
        }
        if (!step(sim::HalCall::destroyAggregateDevice, [&] { return hw().destroyAggregateDevice(d); })) {
            EXPECT_EQ(m->aggregateDevices().size(), 1u);
        }
        if (!step(sim::HalCall::destroyProcessTap, [&] { return hw().destroyProcessTap(t); })) {
            EXPECT_EQ(m->taps().size(), 1u);
        }
    }
}

TEST_F(SimProcessTapTest, ACreateFaultWithSuccessStatusHandsBackNoObject) {
    // A create fault carrying a success status reports noError but hands back kUnknownObject and
    // records no tap.
    m->failCall(sim::HalCall::createProcessTap, hal::status::noError);
    hal::ObjectID t = 0;
    EXPECT_EQ(hw().createProcessTap(monoTap(), t), hal::status::noError);
    EXPECT_EQ(t, hal::kUnknownObject);
    EXPECT_TRUE(m->taps().empty());
}

TEST_F(SimProcessTapTest, AggregateOverAnUnknownTapOrWithoutUidIsRefused) {
    hal::ObjectID d = 0;
    // The tap UUID refers to no created tap, so the result is badObject. With no UID and no taps
    // the result is parameterError, and a tap description with no UUID is refused the same way.
    EXPECT_EQ(hw().createAggregateDevice(aggregateOver(monoTap()), d), hal::status::badObject);
    auto noUid = aggregateOver(monoTap());
    noUid.taps.clear();
    noUid.uid.clear();
    EXPECT_EQ(hw().createAggregateDevice(noUid, d), hal::status::parameterError);
    hal::ObjectID t = 0;
    EXPECT_EQ(hw().createProcessTap(hal::TapDescription::monoGlobalTapExcluding({}), t), hal::status::parameterError);
}

TEST_F(SimProcessTapTest, TapFormatFollowsTheMachineSettingAndFaults) {
    startIO();
    const media::StreamDescription stereo16{
        .sampleType = media::SampleType::int16, .sampleRate = 44100, .channelCount = 2, .interleaved = true};
    // setTapFormat changes what the tapFormat property reads back. The size-query fault with a
    // count of 1 fails only the first query.
    m->setTapFormat(stereo16);
    hal::PropertyValue value;
    std::uint32_t size = sizeof(media::StreamDescription);
    ASSERT_EQ(hw().propertyData(tap, {hal::selector::tapFormat}, size, value), hal::status::noError);
    EXPECT_EQ(std::get<media::StreamDescription>(value), stereo16);
    m->failProperty(tap, hal::selector::tapFormat, hal::status::parameterError, sim::PropertyStep::sizeQuery, 1);
    EXPECT_EQ(hw().propertyDataSize(tap, {hal::selector::tapFormat}, size), hal::status::parameterError);
    EXPECT_EQ(hw().propertyDataSize(tap, {hal::selector::tapFormat}, size), hal::status::noError);
}

TEST_F(SimProcessTapTest, SystemOutputIsSetLikeTheDefaultOutputAndFiresItsListener) {
    hal::ObjectID id = 0;
    ASSERT_EQ(hal::readObjectID(hw(), hal::kSystemObject, {hal::selector::defaultSystemOutputDevice}, id),
              hal::status::noError);
    EXPECT_EQ(id, m->objectID("spk"));
    Recorder<int> calls;
    auto listener = std::make_shared<const hal::PropertyListener>(
        [&](std::span<const hal::PropertyAddress>) { calls.add(1); });
    const hal::PropertyAddress sOut{hal::selector::defaultSystemOutputDevice};
    ASSERT_EQ(hw().addPropertyListener(hal::kSystemObject, sOut, DispatchQueue::main(), listener), hal::status::noError);
    // The new default system output fires the listener on main. After hdmi is disconnected, the
    // default falls back to the speakers.
    m->connect(speakers("hdmi", "HDMI"));
    m->setDefaultSystemOutput("hdmi");
    EXPECT_TRUE(calls.waitForCount(1));
    ASSERT_EQ(hal::readObjectID(hw(), hal::kSystemObject, sOut, id), hal::status::noError);
    EXPECT_EQ(id, m->objectID("hdmi"));
    m->disconnect("hdmi");
    ASSERT_EQ(hal::readObjectID(hw(), hal::kSystemObject, sOut, id), hal::status::noError);
    EXPECT_EQ(id, m->objectID("spk"));
    EXPECT_EQ(hw().removePropertyListener(hal::kSystemObject, sOut, DispatchQueue::main(), listener), hal::status::noError);
    // The listener captures the local calls by reference. This sync lets any call already queued
    // on main run before calls is destroyed.
    DispatchQueue::main().sync([] {});
}

}  // namespace
