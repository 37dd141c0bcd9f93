/*
 * Checks starting and stopping the tap capture against the simulated HAL. A start must build a
 * mono global tap and a private aggregate device over it, with one running IO procedure. The tests
 * check the errors and log lines of repeated starts and stops, the silent undo after each failing
 * start step, and the warnings from failing teardown calls that do not halt the teardown. They
 * also check what destroying the source does to the output listener and the HAL objects.
 * Row-driven tests rebuild the fixture for each row and mark the log before the step under test.
 */
#include "TapFixture.h"

namespace audrel::testing {
namespace {

namespace hal = platform::hal;

using StartStop = TapFixture;

TEST_F(StartStop, StartMakesAMonoGlobalTapAndAPrivateAggregateDeviceOverIt) {
    source->startCapturing();
    EXPECT_TRUE(source->isRunning());
    const auto taps = machine->taps();
    ASSERT_EQ(taps.size(), 1u);
    const auto& tap = taps[0].description;
    // An empty process list makes the tap global.
    EXPECT_TRUE(tap.processes.empty());
    // 36 characters is the length of a UUID in its string form.
    EXPECT_EQ(tap.uuid.size(), 36u);
    EXPECT_EQ(tap.muteBehavior, hal::TapMuteBehavior::unmuted);
    EXPECT_TRUE(tap.exclusive && tap.mono && tap.mixdown);
    EXPECT_EQ(tap.stream, std::optional<std::uint32_t>(0));

    const auto aggregates = machine->aggregateDevices();
    ASSERT_EQ(aggregates.size(), 1u);
    const auto& d = aggregates[0].description;
    EXPECT_EQ(d.uid.size(), 36u);
    EXPECT_NE(d.uid, tap.uuid);
    // The aggregate's name is "GlobalTap-" followed by its own UID.
    EXPECT_EQ(d.name, "GlobalTap-" + d.uid);
    EXPECT_TRUE(d.isPrivate);
    EXPECT_FALSE(d.isStacked);
    EXPECT_FALSE(d.tapAutoStart);
    EXPECT_FALSE(d.mainSubDevice.has_value());
    EXPECT_TRUE(d.subDevices.empty());
    // The aggregate's only tap entry is the tap's UUID, flagged true.
    EXPECT_EQ(d.taps, (std::vector<hal::AggregateSubTap>{{tap.uuid, true}}));
    EXPECT_EQ(aggregates[0].runningIOProcs.size(), 1u);
    EXPECT_EQ(messages(), std::vector<std::string>{"Starting global audio tap capture"});
}

TEST_F(StartStop, ASecondStartFailsAndLeavesTheCaptureAlone) {
    source->startCapturing();
    EXPECT_EQ(failureOf([&] { source->startCapturing(); }), Case::alreadyRunning);
    // The second start logs its start line before failing with alreadyRunning.
    EXPECT_EQ(messages(), std::vector<std::string>(2, "Starting global audio tap capture"));
    EXPECT_EQ(machine->taps().size(), 1u);
    EXPECT_EQ(machine->aggregateDevices().size(), 1u);
    EXPECT_TRUE(source->isRunning());
}

TEST_F(StartStop, AnOrdinaryStopTearsEverythingDownInThreeLines) {
    source->startCapturing();
    const auto first = machine->aggregateDevices().at(0).description;
    bool completed = false;
    source->stopCapturing([&] {
        EXPECT_FALSE(source->isRunning());  // cleared before the completion, so a restart can start
        completed = true;
    });
    // The completion ran before stopCapturing returned.
    EXPECT_TRUE(completed);
    EXPECT_TRUE(machine->taps().empty());
    EXPECT_TRUE(machine->aggregateDevices().empty());
    EXPECT_EQ(messagesAfter(1), (std::vector<std::string>{"Stopping global audio tap capture",
                                                         "Tearing down global audio tap capture",
                                                         "Global audio tap capture stopped and turn down"}));
    source->startCapturing();
    const auto second = machine->aggregateDevices().at(0).description;
    // A restart makes a new tap and device, each with fresh identifiers.
    EXPECT_NE(first.uid, second.uid);
    EXPECT_NE(first.name, second.name);
    EXPECT_NE(first.taps, second.taps);
}

TEST_F(StartStop, StoppingAStoppedSourceFailsWithoutTeardownOrCompletion) {
    bool completed = false;
    // The stop logs its line, throws notRunning and never calls the completion.
    EXPECT_EQ(failureOf([&] { source->stopCapturing([&] { completed = true; }); }), Case::notRunning);
    EXPECT_FALSE(completed);
    EXPECT_EQ(messages(), std::vector<std::string>{"Stopping global audio tap capture"});
}

// A failed start undoes what it made, silently: nothing is left behind, and the next start builds
// afresh.
TEST_F(StartStop, EachFailingStepFailsTheStartWithItsOwnErrorAndLeavesNothingBehind) {
    struct Row {
        const char* name;
        std::function<void(sim::SimMachine&)> inject;
        Case error;
    };
    const Row rows[] = {
        {"tap status", [](auto& m) { m.failCall(sim::HalCall::createProcessTap, hal::status::parameterError); },
         Case::tapCreationFailed},
        {"tap without object", [](auto& m) { m.failCall(sim::HalCall::createProcessTap, hal::status::noError); },
         Case::tapCreationFailed},
        {"tap format", [](auto& m) {
             // This fails the first size query of the tap format property.
             m.failProperty(hal::kUnknownObject, hal::selector::tapFormat, hal::status::unknownProperty,
                            sim::PropertyStep::sizeQuery, 1);
         },
         Case::dataReadError},
        {"aggregate device", [](auto& m) { m.failCall(sim::HalCall::createAggregateDevice, hal::status::parameterError); },
         Case::aggregateDeviceCreationFailed},
        {"aggregate without object",
         [](auto& m) { m.failCall(sim::HalCall::createAggregateDevice, hal::status::noError); },
         Case::aggregateDeviceCreationFailed},
        {"IO procedure", [](auto& m) { m.failCall(sim::HalCall::createIOProc, hal::status::badDevice); },
         Case::ioProcCreationFailed},
        {"IO procedure without identifier", [](auto& m) { m.failCall(sim::HalCall::createIOProc, hal::status::noError); },
         Case::ioProcCreationFailed},
        {"device start", [](auto& m) { m.failCall(sim::HalCall::deviceStart, hal::status::badDevice); },
         Case::deviceStartFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        const auto mark = messages().size();  // the rows share one log
        row.inject(*machine);
        EXPECT_EQ(failureOf([&] { source->startCapturing(); }), row.error);
        EXPECT_FALSE(source->isRunning());
        EXPECT_TRUE(machine->taps().empty());
        EXPECT_TRUE(machine->aggregateDevices().empty());

        // The retry is expected to succeed without clearFaults in between.
        ASSERT_NO_THROW(source->startCapturing());
        EXPECT_TRUE(source->isRunning());
        // Only the two start lines appear, so the undo after the failure logged nothing.
        EXPECT_EQ(messagesAfter(mark), std::vector<std::string>(2, "Starting global audio tap capture"));
        EXPECT_EQ(machine->taps().size(), 1u);
        const auto aggregates = machine->aggregateDevices();
        ASSERT_EQ(aggregates.size(), 1u);
        EXPECT_EQ(aggregates[0].ioProcs.size(), 1u);
        EXPECT_EQ(aggregates[0].runningIOProcs.size(), 1u);
        EXPECT_EQ(pushFloats(512), 1u);
        EXPECT_TRUE(blocks.waitForCount(1));
    }
}

// The undo goes on past its own failures and reports none of them: the start's error is what counts.
TEST_F(StartStop, AnUndoWhoseCallsFailGoesOnAndStaysQuiet) {
    // The start fails at deviceStart, and the undo then meets failing destroyIOProc and
    // destroyAggregateDevice calls.
    machine->failCall(sim::HalCall::deviceStart, hal::status::badDevice);
    machine->failCall(sim::HalCall::destroyIOProc, hal::status::parameterError);
    machine->failCall(sim::HalCall::destroyAggregateDevice, hal::status::parameterError);
    EXPECT_EQ(failureOf([&] { source->startCapturing(); }), Case::deviceStartFailed);
    EXPECT_TRUE(machine->taps().empty());  // destroyed after the device's destruction failed
    // None of the undo's failures is logged.
    EXPECT_EQ(messages(), std::vector<std::string>{"Starting global audio tap capture"});
    machine->clearFaults();
    ASSERT_NO_THROW(source->startCapturing());
    EXPECT_EQ(machine->taps().size(), 1u);
}

TEST_F(StartStop, FailingTeardownCallsAreWarnedAboutAndTheTeardownGoesOn) {
    struct Row {
        sim::HalCall call;
        const char* line;
    };
    const Row rows[] = {
        {sim::HalCall::deviceStop, "Failed to stop aggregate device: -50"},
        {sim::HalCall::destroyIOProc, "Failed to destroy device I/O proc: -50"},
        {sim::HalCall::destroyAggregateDevice, "Failed to destroy aggregate device: -50"},
        {sim::HalCall::destroyProcessTap, "Failed to destroy audio tap: -50"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        TearDown();
        SetUp();
        source->startCapturing();
        const auto mark = lines().size();
        machine->failCall(row.call, hal::status::parameterError);
        bool completed = false;
        source->stopCapturing([&] { completed = true; });
        EXPECT_TRUE(completed);
        EXPECT_FALSE(source->isRunning());
        EXPECT_EQ(messagesAfter(mark), (std::vector<std::string>{"Stopping global audio tap capture",
                                                                "Tearing down global audio tap capture", row.line,
                                                                "Global audio tap capture stopped and turn down"}));
        // The failure line comes third after the mark and is logged at Warning level.
        EXPECT_EQ(lines().at(mark + 2).first, "Warning");
        // The calls after the failing one still ran.
        if (row.call != sim::HalCall::destroyProcessTap) {
            EXPECT_TRUE(machine->taps().empty());
        }
        // Both identifiers were reset: the next start builds a new tap and device.
        machine->clearFaults();
        // A failed aggregate destruction leaves one device behind. Counting from the leftovers
        // shows the next start makes a new one.
        const auto leftovers = machine->aggregateDevices().size();
        source->startCapturing();
        EXPECT_EQ(machine->aggregateDevices().size(), leftovers + 1);
    }
}

TEST_F(StartStop, DestroyingAStoppedSourceLogsOneStopAndIgnoresLaterOutputChanges) {
    // Building the source registers exactly one default-output listener on the system object.
    const auto listeners = machine->listenerCount(hal::kSystemObject, hal::selector::defaultOutputDevice);
    EXPECT_EQ(listeners, 1u);
    source.reset();
    // Destroying a stopped source logs one stop line and removes the listener.
    EXPECT_EQ(messages(), std::vector<std::string>{"Stopping global audio tap capture"});
    EXPECT_EQ(machine->listenerCount(hal::kSystemObject, hal::selector::defaultOutputDevice), 0u);
    machine->connect(sim::SimDevice{"hdmi", "HDMI", {}, {2}, true, false});
    machine->setDefaultOutput("hdmi");
    // The main-queue flush lets any output notice be handled before the log is counted.
    platform::DispatchQueue::main().sync([] {});
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(StartStop, DestroyingARunningSourceTearsItDown) {
    source->startCapturing();
    source.reset();
    EXPECT_TRUE(machine->taps().empty());
    EXPECT_TRUE(machine->aggregateDevices().empty());
    // Destroying a running source runs the full teardown, so its last line is the teardown line.
    EXPECT_EQ(messages().back(), "Global audio tap capture stopped and turn down");
}

}  // namespace
}  // namespace audrel::testing
