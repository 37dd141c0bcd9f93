/*
 * Exercises stopping the capture. stopAndWait returns the completion's bool: true when something
 * was stopped and false when nothing ran. The completion comes once the microphone has stopped,
 * and system audio stops after it. The sources stay listed, and the sample logger is stopped after
 * each stopped source and once at the end. Further tests cover a stop racing the pending start
 * completion, a later start reusing or replacing the stopped source, and failures stopping system
 * audio.
 */
#include "EngineFixture.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

class SonvarStop : public EngineTest {
  protected:
    std::shared_ptr<TapSource> tap = std::make_shared<TapSource>();
    std::shared_ptr<StreamSource> stream = std::make_shared<StreamSource>();
};

}  // namespace

TEST_F(SonvarStop, StoppingTwoRunningSourcesCompletesOnceWithTrueAfterTheMicrophone) {
    startAndReachSystemAudio(tap);
    // Recorded so the test can show that a stop starts no sample logger.
    const auto starts = sampleLoggerStarts.load();

    EXPECT_TRUE(stopAndWait());
    // Three stops: after the microphone, after system audio and at the end.
    ASSERT_TRUE(eventually([&] { return sampleLoggerStops == 3; }));  // after each source and at the end
    EXPECT_EQ(timeline.count("stop:true") + timeline.count("stop:false"), 1u);
    EXPECT_FALSE(tap->isRunning());
    EXPECT_FALSE(engine->audioCaptureSources().front()->isRunning());
    // A full stop empties the cancellables table.
    EXPECT_TRUE(engine->cancellables().empty());
    const auto state = engine->state();
    EXPECT_EQ(state.microphoneCaptureState, State<AudioCaptureStateType>(AudioCaptureStateType::idle));
    EXPECT_EQ(state.systemAudioCaptureState, State<AudioCaptureStateType>(AudioCaptureStateType::idle));
    ASSERT_TRUE(
        eventually([&] { return log.count("Info", "Executable", "Stopped the audio capture") == 1; }));
    EXPECT_EQ(sampleLoggerStarts, starts);
    EXPECT_EQ(engine->audioCaptureSources().size(), 2u);  // a stop leaves the sources listed
}

TEST_F(SonvarStop, AStopWhenNothingRunsCompletesWithFalseAndStillStopsTheSampleLogger) {
    // With nothing running, the stop still runs its final sample-logger stop and files no report.
    EXPECT_FALSE(stopAndWait());
    ASSERT_TRUE(eventually([&] { return sampleLoggerStops == 1; }));
    EXPECT_TRUE(engine->cancellables().empty());
    EXPECT_EQ(log.count("Info", "Executable", "Stopped the audio capture"), 1u);
    EXPECT_TRUE(reporting().reports().empty());
}

// A stop before the first block removes the pending callback and the microphone subscription.
TEST_F(SonvarStop, AStopBeforeTheFirstBlockCancelsThePendingStartCompletion) {
    start(tap);
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    EXPECT_TRUE(stopAndWait());
    EXPECT_TRUE(engine->cancellables().empty());

    // A later block finds no subscription, so it gives no mic entry, no completion and no tap
    // start.
    microphone.deliverBlock();
    flushMainQueue();
    EXPECT_EQ(timeline.count("completion:true") + timeline.count("completion:false"), 0u);
    EXPECT_EQ(tap->startCalls(), 0);
    EXPECT_EQ(timeline.count("mic"), 0u);
}

TEST_F(SonvarStop, AStopWhileTheFirstBlockWaitsForTheMainQueueDropsTheStartCompletion) {
    start(tap);
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    std::promise<void> gate;
    // Holds the main queue until the promise is set, so any callback posted after it waits.
    platform::DispatchQueue::main().async([opened = gate.get_future().share()] { opened.wait(); });
    microphone.deliverBlock();
    // The second block's mic entry shows the first block's callback is already queued behind the
    // gate.
    microphone.deliverBlock();
    // Once the second block reached the host, the first one's start callback is queued behind the gate.
    ASSERT_TRUE(timeline.waitFor("mic", 2));

    EXPECT_TRUE(stopAndWait());
    // The released callback finds its entry removed by the stop, so it neither completes nor
    // starts system audio.
    gate.set_value();
    flushMainQueue();
    EXPECT_EQ(timeline.count("completion:true") + timeline.count("completion:false"), 0u);
    EXPECT_EQ(tap->startCalls(), 0);
    EXPECT_EQ(sampleLoggerStarts, 0);
    EXPECT_FALSE(engine->cancellables().contains("systemAudio"));
}

TEST_F(SonvarStop, ALaterStartWithTheSameBackEndReusesTheStoppedSource) {
    startAndReachSystemAudio(tap);
    EXPECT_TRUE(stopAndWait());
    // The completion comes after the microphone; wait until the stop has also stopped system audio.
    ASSERT_TRUE(eventually([&] { return sampleLoggerStops == 3; }));

    // A fresh tap is passed as the new source. The checks below show the listed tap is started a
    // second time and stays listed.
    startAndReachSystemAudio(std::make_shared<TapSource>(), tap);
    EXPECT_EQ(tap->startCalls(), 2);
    EXPECT_EQ(engine->audioCaptureSources().back(), tap);
}

// The stopped tap gets a second stop during the swap. It throws notRunning, and no report or
// record error follows.
TEST_F(SonvarStop, ALaterStartWithTheOtherBackEndStopsTheStoppedSourceAgainAndIgnoresItsFailure) {
    startAndReachSystemAudio(tap);
    EXPECT_TRUE(stopAndWait());
    ASSERT_TRUE(eventually([&] { return sampleLoggerStops == 3; }));  // system audio stopped too
    const auto reportsBefore = reporting().reports().size();

    startAndReachSystemAudio(stream);
    // Once by the stop, once more by the swap, whose not-running failure is ignored.
    EXPECT_TRUE(eventually([&] { return tap->stopCalls() == 2; }));
    EXPECT_EQ(engine->audioCaptureSources().back(), stream);
    EXPECT_EQ(reporting().reports().size(), reportsBefore);
    EXPECT_FALSE(engine->state().systemAudioCaptureState.hasError);
}

TEST_F(SonvarStop, APlatformFailureStoppingTheSecondSourceMarksBothChannelsAndEndsTheStop) {
    startAndReachSystemAudio(stream);
    // Armed after reaching system audio, so only the stop fails.
    stream->failNextStop(platform::PlatformError("audrel.screen", -3805, "The stream could not be stopped"));

    // The completion reports true because the microphone stopped before the system source failed.
    EXPECT_TRUE(stopAndWait());  // the microphone stopped first
    ASSERT_TRUE(reporting().waitForReports(1, kPatience));
    // Two logger stops: after the microphone and at the end, none for the failed source.
    ASSERT_TRUE(eventually([&] { return sampleLoggerStops == 2; }));  // after the microphone, then at the end

    const auto state = engine->state();
    EXPECT_EQ(state.microphoneCaptureState.status, AudioCaptureStateType::idle);
    // The failed source stays running while both records take its description.
    EXPECT_EQ(state.systemAudioCaptureState.status, AudioCaptureStateType::running);
    for (const auto& channel : {state.microphoneCaptureState, state.systemAudioCaptureState}) {
        EXPECT_TRUE(channel.hasError);
        EXPECT_EQ(channel.errorMessage, "The stream could not be stopped");
    }
    EXPECT_EQ(
        log.count("Error", "Executable", "Failed to stop the audio capture: The stream could not be stopped"),
        1u);
    // A failed stop logs the error line instead of the stopped message.
    EXPECT_EQ(log.count("Info", "Executable", "Stopped the audio capture"), 0u);
    const auto report = reporting().reports().back();
    ASSERT_TRUE(report.error.has_value());
    // The report keeps the platform error's domain, code and description as given.
    EXPECT_EQ(*report.error,
              (platform::ReportedError{"audrel.screen", -3805, "The stream could not be stopped"}));
    EXPECT_EQ(timeline.count("stop:true") + timeline.count("stop:false"), 1u);
}

TEST_F(SonvarStop, StopFailuresOfTheSystemAudioErrorTypesFollowTheErrorTable) {
    struct Row {
        const char* name;
        bool useStream;
        std::function<void(TapSource&, StreamSource&)> arm;
        std::string raw;
        // Whether the system record takes the error; the notRunning rows log it but leave the
        // record alone.
        bool changesRecord;
    };
    const Row rows[] = {
        {"screen-capture failure", true,
         [](auto&, auto& s) {
             s.failNextStop(SystemAudioCaptureError(SystemAudioCaptureError::Case::captureFailed));
         },
         "Failed to start capturing system audio", true},
        {"screen-capture not running", true,
         [](auto&, auto& s) {
             s.failNextStop(SystemAudioCaptureError(SystemAudioCaptureError::Case::notRunning));
         },
         "Capture session is not running", false},
        {"tap failure", false,
         [](auto& t, auto&) {
             t.failNextStop(CoreAudioTapCaptureError(CoreAudioTapCaptureError::Case::unknownError));
         },
         "Unknown error occurred", true},
        {"tap not running", false,
         [](auto& t, auto&) {
             t.failNextStop(CoreAudioTapCaptureError(CoreAudioTapCaptureError::Case::notRunning));
         },
         "Capture session is not running", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        freshEngine();
        LogCapture rowLog;
        auto rowTap = std::make_shared<TapSource>();
        auto rowStream = std::make_shared<StreamSource>();
        if (row.useStream)
            startAndReachSystemAudio(rowStream);
        else
            startAndReachSystemAudio(rowTap);
        // Armed after the start so only the stop fails.
        row.arm(*rowTap, *rowStream);

        EXPECT_TRUE(stopAndWait());
        ASSERT_TRUE(reporting().waitForReports(1, kPatience));
        const auto system = engine->state().systemAudioCaptureState;
        // The system source stays running after its stop failed.
        EXPECT_EQ(system.status, AudioCaptureStateType::running);
        EXPECT_EQ(system.hasError, row.changesRecord);
        EXPECT_EQ(system.errorMessage, row.changesRecord ? row.raw : "");
        EXPECT_FALSE(engine->state().microphoneCaptureState.hasError);
        EXPECT_EQ(rowLog.count("Error", "SystemAudioCapture", "Failure in system audio capture: " + row.raw),
                  1u);
        // The failed source is still running; leave it stopped for the next row.
        (row.useStream ? static_cast<SystemAudioCapture&>(*rowStream) : *rowTap).stopCapturing();
    }
}
