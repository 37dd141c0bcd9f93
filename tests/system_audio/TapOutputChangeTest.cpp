#include <atomic>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "TapFixture.h"
#include "platform/core/Executor.h"

namespace audrel::testing {
namespace {

namespace hal = platform::hal;

class OutputChange : public TapFixture {
protected:
    void SetUp() override {
        TapFixture::SetUp();
        machine->connect(sim::SimDevice{"hdmi-uid", "HDMI", {}, {2}, true, false});
    }
    static void flushMain() { platform::DispatchQueue::main().sync([] {}); }
};

TEST_F(OutputChange, WhileRunningTheSourceRestartsOnTheNewOutputInFiveLines) {
    source->startCapturing();
    const auto mark = messages().size();
    machine->setDefaultOutput("hdmi-uid");
    const std::string changed = "Output device changed from Speakers (spk-uid) to HDMI (hdmi-uid)";
    ASSERT_TRUE(eventually([&] { return logged(changed); }));
    EXPECT_EQ(messagesAfter(mark),
              (std::vector<std::string>{"Stopping global audio tap capture", "Tearing down global audio tap capture",
                                        "Global audio tap capture stopped and turn down",
                                        "Starting global audio tap capture", changed}));
    EXPECT_TRUE(source->isRunning());
    ASSERT_EQ(machine->taps().size(), 1u);
    EXPECT_EQ(machine->taps()[0].outputDevice, machine->objectID("hdmi-uid"));
    ASSERT_EQ(pushFloats(512), 1u);
    EXPECT_TRUE(blocks.waitForCount(1));  // the same block stream
}

TEST_F(OutputChange, WhileStoppedNothingHappens) {
    machine->setDefaultOutput("hdmi-uid");
    flushMain();
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(source->isRunning());
}

TEST_F(OutputChange, EveryEntryOfOneCallIsHandledAndTheLaterOnesFindTheSourceStopped) {
    source->startCapturing();
    const auto mark = messages().size();
    const hal::PropertyAddress dOut{hal::selector::defaultOutputDevice};
    const hal::PropertyAddress other{hal::selector::devices};
    const std::vector<hal::PropertyAddress> entries{dOut, other, dOut};
    auto token = source->outputChangedToken();
    ASSERT_TRUE(token);
    platform::DispatchQueue::main().sync([&] { (*token)(entries); });
    ASSERT_TRUE(eventually([&] { return source->isRunning(); }));
    ASSERT_TRUE(eventually([&] { return messages().size() == mark + 5; }));
    flushMain();
    const auto after = messagesAfter(mark);
    EXPECT_EQ(std::count(after.begin(), after.end(), "Stopping global audio tap capture"), 1);
    EXPECT_EQ(after.back(), "Output device changed from Speakers (spk-uid) to Speakers (spk-uid)");
}

TEST_F(OutputChange, APreviousNameThatCouldNotBeReadIsUnknown) {
    machine->failProperty(hal::kSystemObject, hal::selector::defaultOutputDevice, hal::status::unspecified,
                          sim::PropertyStep::sizeQuery, 1);
    source->startCapturing();
    machine->setDefaultOutput("hdmi-uid");
    EXPECT_TRUE(eventually([&] { return logged("Output device changed from Unknown to HDMI (hdmi-uid)"); }));
}

TEST_F(OutputChange, ARestartThatFailsLeavesTheSourceStoppedWithoutAChangeLine) {
    source->startCapturing();
    const auto mark = messages().size();
    machine->failCall(sim::HalCall::createProcessTap, hal::status::unspecified);
    machine->setDefaultOutput("hdmi-uid");
    ASSERT_TRUE(eventually([&] { return messages().size() == mark + 4; }));
    EXPECT_EQ(messagesAfter(mark).back(), "Starting global audio tap capture");
    // Up through the restart, down once it failed.
    EXPECT_TRUE(eventually([&] { return !source->isRunning(); }));
    flushMain();
    EXPECT_EQ(messages().size(), mark + 4);
}

// A restart that fails leaves system audio off: the host hears why, once, also when the device's own stop
// notice (the server going away also moves the default output) only comes after that, and the next output
// change brings the source back.
TEST_F(OutputChange, ARestartThatFailsSaysWhyOnceAndTheNextOutputChangeBringsTheSourceBack) {
    Recorder<std::string> errors;
    auto events = source->eventStream().sink([&](const NuvraAudioEvent& e) {
        if (e.level == NuvraAudioEventLevel::error) errors.add(e.message);
    });
    // Hold the capture queue in the first block, so that the stop notice waits behind it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    auto hold = source->audioBufferStream().sink([entered, released, once = std::make_shared<std::once_flag>()](
                                                     const SampleBlock&) {
        std::call_once(*once, [&] {
            entered->set_value();
            released.wait();
        });
    });
    source->startCapturing();
    const auto mark = messages().size();
    ASSERT_EQ(pushFloats(512), 1u);
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(machine->stopTapIO("the audio server went away"), 1u);
    machine->failCall(sim::HalCall::createProcessTap, hal::status::unspecified);
    machine->setDefaultOutput("hdmi-uid");
    ASSERT_TRUE(eventually([&] { return messages().size() == mark + 4 && !source->isRunning(); }));
    flushMain();
    ASSERT_TRUE(platform::Executor::shared().waitUntilIdle(std::chrono::seconds(5)));
    release.set_value();

    ASSERT_TRUE(errors.waitForCount(1));
    EXPECT_EQ(errors.values()[0], "System audio capture stopped: Failed to create global audio tap");
    ASSERT_TRUE(platform::Executor::shared().waitUntilIdle(std::chrono::seconds(5)));  // the late notice
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(source->awaitsRestart());
    // The next output change brings it back.
    machine->setDefaultOutput("spk-uid");
    ASSERT_TRUE(eventually([&] { return source->isRunning(); }));
    ASSERT_TRUE(platform::Executor::shared().waitUntilIdle(std::chrono::seconds(5)));
    EXPECT_EQ(errors.size(), 1u);
    hold.cancel();
}

TEST_F(OutputChange, CurrentOutputNameFallsBackPropertyByProperty) {
    EXPECT_EQ(source->currentOutputName(), std::optional<std::string>("Speakers (spk-uid)"));
    machine->failProperty(speakers, hal::selector::name, hal::status::unknownProperty, sim::PropertyStep::both, 1);
    EXPECT_EQ(source->currentOutputName(), std::optional<std::string>(" (spk-uid)"));
    machine->failProperty(speakers, hal::selector::deviceUID, hal::status::unknownProperty, sim::PropertyStep::both, 1);
    EXPECT_EQ(source->currentOutputName(), std::optional<std::string>("Speakers"));
    machine->failProperty(hal::kSystemObject, hal::selector::defaultOutputDevice, hal::status::unknownProperty,
                          sim::PropertyStep::both, 1);
    EXPECT_EQ(source->currentOutputName(), std::nullopt);
}

// An owner's stop that comes while a restart is under way wins: it succeeds and the capture stays off,
// however the two interleave. A restart that turned the capture back on would leave a tap behind.
TEST_F(OutputChange, AnOwnersStopDuringARestartSucceedsAndLeavesTheCaptureOff) {
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        ASSERT_NO_THROW(source->startCapturing());
        machine->setDefaultOutput(trial % 2 ? "spk-uid" : "hdmi-uid");
        std::thread owner([&] { EXPECT_NO_THROW(source->stopCapturing()); });
        owner.join();
        flushMain();  // the listener, and the restart it may have begun
        ASSERT_TRUE(platform::Executor::shared().waitUntilIdle(std::chrono::seconds(5)));
        EXPECT_FALSE(source->isRunning());
        EXPECT_TRUE(machine->taps().empty());
    }
}

// The engine stops only the sources that say they run. Between the restart's stop and its start the
// source must still say so, or that stop passes it by and the restart brings the capture back.
TEST_F(OutputChange, AnOwnerThatStopsWhatRunsStopsASourceWhoseRestartIsPending) {
    source->startCapturing();
    const auto mark = messages().size();
    auto token = source->outputChangedToken();
    ASSERT_TRUE(token);
    const hal::PropertyAddress dOut{hal::selector::defaultOutputDevice};
    platform::DispatchQueue::main().sync([&] {
        (*token)(std::span(&dOut, 1));  // the restart is decided, its start not yet run
        ASSERT_TRUE(source->isRunning());
        EXPECT_NO_THROW(source->stopCapturing());
    });
    flushMain();
    ASSERT_TRUE(platform::Executor::shared().waitUntilIdle(std::chrono::seconds(5)));
    EXPECT_FALSE(source->isRunning());
    EXPECT_TRUE(machine->taps().empty());
    EXPECT_TRUE(machine->aggregateDevices().empty());
    EXPECT_EQ(messagesAfter(mark),
              (std::vector<std::string>{"Stopping global audio tap capture", "Tearing down global audio tap capture",
                                        "Global audio tap capture stopped and turn down",
                                        "Stopping global audio tap capture"}));
}

// A change whose notice arrives while the capture is being built is dropped then; the capture still
// ends on the new default output. The user switches right after the tap was made.
TEST_F(OutputChange, AChangeWhileTheCaptureIsBuiltIsFollowedOnceItRuns) {
    struct Row {
        const char* name;
        int switchAtTap;  // which tap's making the switch follows
    };
    const Row rows[] = {{"during the start", 1}, {"during a restart", 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        machine->connect(sim::SimDevice{"usb-uid", "USB", {}, {2}, true, false});
        // A restart may still be making a tap, with its own copy of the hook, once the row has ended:
        // the hook holds nothing of the row's.
        auto tapsMade = std::make_shared<std::atomic<int>>(0);
        machine->setTapCreatedHook([machine = machine, tapsMade, at = row.switchAtTap] {
            if (++*tapsMade != at) return;
            machine->setDefaultOutput("usb-uid");
            flushMain();  // the notice is handled while the capture is still being built
        });
        source->startCapturing();
        if (row.switchAtTap == 2) machine->setDefaultOutput("hdmi-uid");
        const auto usb = machine->objectID("usb-uid");
        EXPECT_TRUE(eventually([&] {
            const auto taps = machine->taps();
            return source->isRunning() && taps.size() == 1 && taps[0].outputDevice == usb;
        }));
        machine->setTapCreatedHook(nullptr);
    }
}
}  // namespace
}  // namespace audrel::testing
