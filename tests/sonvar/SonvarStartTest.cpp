/*
 * Exercises the engine's start sequence with test system-audio sources. The microphone channel
 * starts first. The start completion fires on the main queue after the first microphone block.
 * Only then is the listed system-audio source started and subscribed. While a start is pending,
 * the engine's cancellables table lists it under a "StartCallback_" key, and the subscriptions
 * under "microphone", "systemAudio" and their "-event" keys. The tests cover repeated starts,
 * swapping or keeping the back end, microphone permission denial, and a table of start failures
 * checked against the state record, the log and the reports.
 */
#include "EngineFixture.h"
#include "platform/core/Executor.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

using TapError = CoreAudioTapCaptureError::Case;
using StreamError = SystemAudioCaptureError::Case;

// Adds a fresh tap-backed and stream-backed source per test, plus two readers of the engine's
// cancellables table, which maps each key to whether its subscription is still active.
class SonvarStart : public EngineTest {
  protected:
    // The tap is the default back end here; the stream is used only where a test switches to the
    // other back end.
    std::shared_ptr<TapSource> tap = std::make_shared<TapSource>();
    std::shared_ptr<StreamSource> stream = std::make_shared<StreamSource>();

    // Checks presence only: a cancelled entry still listed with false counts as present, as the
    // back-end swap test relies on.
    bool hasKey(const std::string& key) const { return engine->cancellables().contains(key); }
    // Counts the start callbacks still pending. Each start adds one, and its completion removes
    // it; two back-to-back starts give 2.
    std::size_t startCallbackEntries() const {
        std::size_t n = 0;
        for (const auto& [key, active] : engine->cancellables())
            if (key.starts_with("StartCallback_")) ++n;
        return n;
    }
};

}  // namespace

// Orders the three timeline entries: the microphone block, then completion:true, then the system
// block. It also checks the thread each one arrived on.
TEST_F(SonvarStart, TheFirstMicrophoneBlockComesBeforeTheCompletionAndSystemAudioAfterIt) {
    start(tap);
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    // The tap has not been started yet, even though the microphone channel is running.
    EXPECT_EQ(tap->startCalls(), 0);  // system audio waits for the first microphone block

    microphone.deliverBlock();
    // The first block fires the completion; the tap is started and subscribed only after that, so
    // both are polled for.
    ASSERT_TRUE(waitForCompletions(1));
    ASSERT_TRUE(eventually([&] { return tap->isRunning() && systemChannelRunning(); }));
    // Published on the tap's own serial queue; it reaches the timeline only because the system
    // subscription now exists.
    tap->publishBlock(SampleBlock(512, 0.5f));
    ASSERT_TRUE(timeline.waitFor("system"));

    const auto mic = timeline.firstIndexOf("mic");
    const auto completion = timeline.firstIndexOf("completion:true");
    const auto system = timeline.firstIndexOf("system");
    ASSERT_TRUE(mic && completion && system);
    EXPECT_LT(*mic, *completion);
    EXPECT_LT(*completion, *system);
    // Microphone blocks arrive on the audio session queue, the completion on the main queue, and
    // system blocks on the queue label that TapKind gives the test source.
    EXPECT_EQ(timeline.threadsOf("mic").front(), "AudioSessionQueue");
    EXPECT_EQ(timeline.threadsOf("completion:true").front(), platform::DispatchQueue::main().label());
    EXPECT_EQ(timeline.threadsOf("system").front(), "TestTapQueue");
    EXPECT_EQ(delegate->blockSizeErrors(), 0u);
    // The sample logger is started once per completed start, so one start gives 1.
    EXPECT_EQ(sampleLoggerStarts, 1);
    EXPECT_EQ(tap->startCalls(), 1);
    // The capture message is logged exactly once for the one start.
    EXPECT_EQ(log.count("Info", "Executable", "Starting to capture audio..."), 1u);
}

// Before any block, one start is pending, with both microphone entries present and no system
// entries yet.
TEST_F(SonvarStart, TheTableHoldsTheStartCallbackAndMicrophoneEntriesUntilTheFirstBlock) {
    start(tap);
    EXPECT_EQ(startCallbackEntries(), 1u);
    EXPECT_TRUE(hasKey("microphone"));
    EXPECT_TRUE(hasKey("microphone-event"));
    EXPECT_FALSE(hasKey("systemAudio"));
    for (const auto& [key, active] : engine->cancellables()) {
        if (key.starts_with("StartCallback_")) {
            // The part after the prefix must be 36 characters of hyphens, digits and uppercase
            // letters only.
            const std::string uuid = key.substr(std::string("StartCallback_").size());
            ASSERT_EQ(uuid.size(), 36u);
            for (char c : uuid)
                EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || std::isupper(c))
                    << uuid;
        }
    }

    // The table changes only once the microphone is running and its first block has fired the
    // completion.
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    microphone.deliverBlock();
    ASSERT_TRUE(waitForCompletions(1));
    // The completion removes its callback entry and adds both system-audio entries.
    EXPECT_EQ(startCallbackEntries(), 0u);
    EXPECT_TRUE(hasKey("systemAudio"));
    EXPECT_TRUE(hasKey("systemAudio-event"));
}

// A denied microphone ends the start before any block-driven step can run.
TEST_F(SonvarStart, MicrophonePermissionDeniedMarksTheChannelAndStartsNothingElse) {
    microphone.denyAccess();
    start(tap);
    // Two reports are expected: one for the error event and one for the failed start.
    ASSERT_TRUE(reporting().waitForReports(2, kPatience));  // the error event and the start failure

    const auto state = engine->state();
    // The microphone record goes idle with the case name as its message, while the system record
    // keeps no error.
    EXPECT_EQ(state.microphoneCaptureState.status, AudioCaptureStateType::idle);
    EXPECT_TRUE(state.microphoneCaptureState.hasError);
    EXPECT_EQ(state.microphoneCaptureState.errorMessage, "accessDenied");
    EXPECT_FALSE(state.systemAudioCaptureState.hasError);
    EXPECT_EQ(
        log.count("Error", "MicrophoneAudioCapture", "Failure in microphone audio capture: accessDenied"),
        1u);
    const auto reports = reporting().reports();
    ASSERT_FALSE(reports.empty());
    ASSERT_TRUE(reports.back().error.has_value());
    EXPECT_EQ(reports.back().error->description, "accessDenied");

    // A block delivered after the denial fires nothing, because no start callback or microphone
    // subscription remains.
    microphone.deliverBlock();
    flushMainQueue();
    EXPECT_EQ(timeline.count("completion:true") + timeline.count("completion:false"), 0u);
    // Without a completion, the tap is neither started nor subscribed, and the sample logger never
    // starts.
    EXPECT_EQ(tap->startCalls(), 0);
    EXPECT_FALSE(hasKey("systemAudio"));
    EXPECT_EQ(sampleLoggerStarts, 0);
}

// A second start while both channels run replaces the old subscriptions rather than adding to
// them.
TEST_F(SonvarStart, AStartWhileBothChannelsRunReplacesTheSubscriptionsAndStartsNothingAgain) {
    startAndReachSystemAudio(tap);
    // Taken before the second start, so the counts can be compared after it.
    const auto micSubscribers = engine->audioCaptureSources().front()->audioBufferStream().subscriberCount();

    // A new tap is passed. Because the back end is the same, the listed tap stays in use and this
    // one is ignored.
    start(std::make_shared<TapSource>());
    microphone.deliverBlock();
    // The second start waits for its own first block, so the count of completions reaches 2 only
    // after this block.
    ASSERT_TRUE(waitForCompletions(2));
    // The microphone subscriber count is unchanged, so the old subscription was swapped out, not
    // kept next to the new one.
    EXPECT_EQ(engine->audioCaptureSources().front()->audioBufferStream().subscriberCount(), micSubscribers);
    EXPECT_EQ(tap->audioBufferStream().subscriberCount(), 1u);
    // The listed tap is found running, so its start count stays at 1.
    EXPECT_EQ(tap->startCalls(), 1);  // found running, so not started again
    // The sample logger starts once per completion: 2 for two starts.
    EXPECT_EQ(sampleLoggerStarts, 2);
    EXPECT_FALSE(engine->state().microphoneCaptureState.hasError);

    tap->publishBlock(SampleBlock(512, 0.5f));
    ASSERT_TRUE(timeline.waitFor("system"));
    // Waits until the tap queue has delivered the block, so the count below is final.
    tap->drain();
    // A single entry shows only one live system subscription is delivering.
    EXPECT_EQ(timeline.count("system"), 1u);  // one subscription, one delivery
}

// A start with the other back end stops the listed tap straight away and puts the stream in its
// place.
TEST_F(SonvarStart, AStartWithTheOtherBackEndStopsAndReplacesTheListedSource) {
    startAndReachSystemAudio(tap);

    start(stream);
    // The stop happens during the start, without waiting for a microphone block.
    ASSERT_TRUE(eventually([&] { return tap->stopCalls() == 1 && !tap->isRunning(); }));
    const auto sources = engine->audioCaptureSources();
    // The list holds the microphone at the front and the system source at index 1, which is now
    // the stream.
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[1], stream);
    const auto table = engine->cancellables();
    ASSERT_TRUE(table.contains("systemAudio"));
    // Both system entries are cancelled but stay listed until the next completion replaces them.
    EXPECT_FALSE(table.at("systemAudio"));  // cancelled, still listed
    EXPECT_FALSE(table.at("systemAudio-event"));

    // A block from the stopped tap reaches no subscriber, so the timeline gains no system entry.
    tap->publishBlock(SampleBlock(512, 0.5f));
    tap->drain();
    EXPECT_EQ(timeline.count("system"), 0u);  // system audio pauses until the next microphone block
    // The stream is started only by the completion that the next microphone block brings.
    EXPECT_EQ(stream->startCalls(), 0);

    microphone.deliverBlock();
    ASSERT_TRUE(waitForCompletions(2));
    ASSERT_TRUE(eventually([&] { return stream->isRunning(); }));
    stream->publishBlock(SampleBlock(512, 0.5f));
    ASSERT_TRUE(timeline.waitFor("system"));
    // The system block now comes from the stream's queue label, not the tap's.
    EXPECT_EQ(timeline.threadsOf("system").front(), "TestStreamQueue");
}

// With the same back end, the new source is never started or subscribed, and the listed tap is
// neither replaced nor stopped.
TEST_F(SonvarStart, AStartWithTheSameBackEndKeepsTheListedSourceAndNeverStartsTheNewOne) {
    startAndReachSystemAudio(tap);
    const auto fresh = std::make_shared<TapSource>();

    start(fresh);
    microphone.deliverBlock();
    ASSERT_TRUE(waitForCompletions(2));
    // Lets any main-queue work left from the completion run before the counts are read.
    flushMainQueue();
    EXPECT_EQ(fresh->startCalls(), 0);
    EXPECT_EQ(fresh->audioBufferStream().subscriberCount(), 0u);
    EXPECT_EQ(engine->audioCaptureSources().back(), tap);
    EXPECT_EQ(tap->stopCalls(), 0);
}

// A listed source whose start failed is not running, so the next start starts that same source
// again.
TEST_F(SonvarStart, AListedSourceWhoseStartFailedIsStartedAgainAtTheNextStart) {
    // Arms only the first start to fail; the tap stays listed after the failure.
    tap->failNextStart(CoreAudioTapCaptureError(TapError::tapCreationFailed));
    start(tap);
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    microphone.deliverBlock();
    ASSERT_TRUE(waitForCompletions(1));
    ASSERT_TRUE(reporting().waitForReports(1, kPatience));
    const auto failed = engine->state().systemAudioCaptureState;
    EXPECT_EQ(failed.status, AudioCaptureStateType::idle);
    EXPECT_TRUE(failed.hasError);
    // The record's message is the error's text, and the log line adds its prefix.
    EXPECT_EQ(failed.errorMessage, "Failed to create global audio tap");
    EXPECT_EQ(log.count("Error", "SystemAudioCapture",
                        "Failure in system audio capture: Failed to create global audio tap"),
              1u);

    // A fresh tap is passed, but the listed tap is the one started again, giving it 2 start calls.
    start(std::make_shared<TapSource>());
    microphone.deliverBlock();
    ASSERT_TRUE(waitForCompletions(2));
    ASSERT_TRUE(eventually([&] { return tap->isRunning() && systemChannelRunning(); }));
    EXPECT_EQ(tap->startCalls(), 2);
    // A successful start clears the system record's earlier error.
    EXPECT_FALSE(engine->state().systemAudioCaptureState.hasError);
}

// Two back-to-back starts each get exactly one completion. The microphone keeps a single block
// subscription throughout.
TEST_F(SonvarStart, TwoStartsBeforeTheFirstBlockEachGetTheirOwnCompletionOnce) {
    // Back to back: the second start finds the microphone starting or running and starts nothing.
    start(tap);
    start(tap);
    // Each start leaves its own pending callback, so there are 2.
    EXPECT_EQ(startCallbackEntries(), 2u);
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    microphone.deliverBlock();
    microphone.deliverBlock();
    // Two blocks give two microphone entries, not four, so the second start did not add a second
    // subscription.
    ASSERT_TRUE(timeline.waitFor("mic", 2));
    // Both pending callbacks fire, each once, and both report success.
    ASSERT_TRUE(waitForCompletions(2));
    EXPECT_EQ(timeline.count("completion:true"), 2u);
    EXPECT_EQ(timeline.count("mic"), 2u);  // one block subscription, however many starts
    EXPECT_EQ(startCallbackEntries(), 0u);
    ASSERT_TRUE(eventually([&] { return tap->isRunning(); }));
    // Lets the second completion's system-audio step finish; it finds the tap running, so the
    // start count stays at 1.
    ASSERT_TRUE(platform::Executor::shared().waitUntilIdle(kPatience));  // the second start of system audio too
    EXPECT_EQ(tap->startCalls(), 1);
}

// Each row arms one start failure and checks the resulting state record, log line and report.
TEST_F(SonvarStart, StartFailuresFollowTheErrorTable) {
    struct Row {
        const char* name;
        std::function<void(TapSource&, StreamSource&)> arm;
        bool useStream;
        std::string systemMessage;  // "" when the record is left alone
        std::string logLine;
        std::string tag;
        // Whether the microphone record also takes the failure.
        bool touchesBothChannels;
    };
    // The "already running" rows are logged but leave the system record untouched, so
    // systemMessage is empty. Only the row with a plain runtime_error logs under Executable with
    // the other prefix and marks both channels.
    const Row rows[] = {
        {"screen-capture failure",
         [](auto&, auto& s) { s.failNextStart(SystemAudioCaptureError(StreamError::captureFailed)); }, true,
         "Failed to start capturing system audio",
         "Failure in system audio capture: Failed to start capturing system audio", "SystemAudioCapture",
         false},
        {"screen-capture already running",
         [](auto&, auto& s) { s.failNextStart(SystemAudioCaptureError(StreamError::alreadyRunning)); }, true,
         "", "Failure in system audio capture: Capture session is already running", "SystemAudioCapture",
         false},
        {"tap failure",
         [](auto& t, auto&) { t.failNextStart(CoreAudioTapCaptureError(TapError::ioProcCreationFailed)); },
         false, "Failed to create device I/O proc",
         "Failure in system audio capture: Failed to create device I/O proc", "SystemAudioCapture", false},
        {"tap already running",
         [](auto& t, auto&) { t.failNextStart(CoreAudioTapCaptureError(TapError::alreadyRunning)); }, false,
         "", "Failure in system audio capture: Capture session is already running", "SystemAudioCapture",
         false},
        {"error of no known type",
         [](auto& t, auto&) { t.failNextStart(std::runtime_error("the platform gave up")); }, false,
         "the platform gave up", "Failed to start audio capture: the platform gave up", "Executable", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new engine and a new log capture, so counts and reports start from zero.
        freshEngine();
        LogCapture rowLog;
        auto rowTap = std::make_shared<TapSource>();
        auto rowStream = std::make_shared<StreamSource>();
        // Arms both sources; each row's lambda touches only the one it fails.
        row.arm(*rowTap, *rowStream);
        // The stream is cast to the base pointer so both branches of the conditional have the same
        // type.
        start(row.useStream ? std::shared_ptr<SystemAudioCapture>(rowStream) : rowTap);
        ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
        microphone.deliverBlock();
        // The failure comes from the system-audio start, which runs only after the first
        // microphone block.
        ASSERT_TRUE(reporting().waitForReports(1, kPatience));

        const auto state = engine->state();
        EXPECT_EQ(state.systemAudioCaptureState.status, AudioCaptureStateType::idle);
        EXPECT_EQ(state.systemAudioCaptureState.hasError, !row.systemMessage.empty());
        EXPECT_EQ(state.systemAudioCaptureState.errorMessage, row.systemMessage);
        // The microphone keeps running whatever the system-audio failure.
        EXPECT_EQ(state.microphoneCaptureState.status, AudioCaptureStateType::running);
        EXPECT_EQ(state.microphoneCaptureState.hasError, row.touchesBothChannels);
        EXPECT_EQ(state.microphoneCaptureState.errorMessage,
                  row.touchesBothChannels ? row.systemMessage : "");
        EXPECT_EQ(rowLog.count("Error", row.tag, row.logLine), 1u);
        const auto reports = reporting().reports();
        // Exactly one report, of the error kind, per row.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, platform::Report::Kind::error);
    }
}
