// Starts and stops that overlap, repeated many times on the simulated machine: a stop wins over every
// start before it, each start is answered once, and a start while capture runs loses no block.
#include <future>
#include <map>
#include <thread>

#include "EngineFixture.h"
#include "capturing/system_audio/SCKAudioCapture.h"
#include "platform/sim/SimScreen.h"
#include "platform/core/Executor.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

constexpr int kTrials = 60;

class SonvarRace : public EngineTest {
  protected:
    std::shared_ptr<TapSource> tap = std::make_shared<TapSource>();

    // Waits a moment for something that a faulty engine does at once and a sound one never does.
    static void waitBriefly(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }

    std::shared_ptr<AudioCapture> microphoneSource() const { return engine->audioCaptureSources().front(); }

    // Starts with the tap and waits for the completion, which the first microphone block brings.
    void startAndReachMicrophoneCompletion() {
        const auto completions = timeline.count("completion:true");
        start(tap);
        ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
        microphone.deliverBlock();
        ASSERT_TRUE(waitForCompletions(completions + 1));
    }

    // Nothing captures and the status says so.
    void expectAllIdle(int trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        EXPECT_FALSE(microphoneSource()->isRunning());
        EXPECT_EQ(microphone.machine().runningSessionCount(), 0u);
        EXPECT_FALSE(tap->isRunning());
        const auto state = engine->state();
        EXPECT_EQ(state.microphoneCaptureState.status, AudioCaptureStateType::idle);
        EXPECT_EQ(state.systemAudioCaptureState.status, AudioCaptureStateType::idle);
    }

    // Stops and returns once the stop's completion ran and every task begun before it ended.
    void stopAndSettle() {
        stopAndWait();
        settle();
    }
};

// Counts each start's completion under its own name.
struct Answers {
    std::mutex mutex;
    std::map<int, std::vector<bool>> byStart;
    std::condition_variable changed;

    Sonvar::CompletionHandler handlerFor(int id) {
        return [this, id](bool running) {
            std::lock_guard lock(mutex);
            byStart[id].push_back(running);
            changed.notify_all();
        };
    }
    bool waitFor(int id) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return byStart.contains(id); });
    }
    std::size_t count(int id) {
        std::lock_guard lock(mutex);
        return byStart.contains(id) ? byStart[id].size() : 0;
    }
};

}  // namespace

TEST_F(SonvarRace, AStopRightAfterAStartLeavesTheMicrophoneOffAndTheStatusIdle) {
    for (int trial = 0; trial < kTrials; ++trial) {
        start(tap);
        stopAndSettle();
        expectAllIdle(trial);
        if (HasFailure()) break;
    }
}

TEST_F(SonvarRace, AStopWhileSystemAudioComesUpLeavesItOff) {
    for (int trial = 0; trial < 10; ++trial) {
        start(tap);
        ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
        tap->holdStarts();
        microphone.deliverBlock();  // its start callback starts system audio, which takes its time
        ASSERT_TRUE(tap->waitUntilAStartIsHeld());
        const int stopsBefore = sampleLoggerStops;
        auto stopped = std::make_shared<std::promise<void>>();
        engine->stopCapture([stopped](bool) { stopped->set_value(); });
        // A stop that does not wait for the start under way has passed system audio by in this time (it
        // stops the sample logger after the microphone and at its end); one that waits never gets there.
        waitBriefly([&] { return sampleLoggerStops >= stopsBefore + 2; });
        tap->releaseStarts();
        ASSERT_EQ(stopped->get_future().wait_for(kPatience), std::future_status::ready);
        settle();
        expectAllIdle(trial);
        if (HasFailure()) break;
    }
    startRequested = false;
}

// The platform's start of the screen-capture stream stays pending; a stop must not wait for it. It stops
// the microphone and completes while that start is still held, and once the start returns the source is
// stopped again, with none of its blocks reaching the host after the stop's completion.
TEST_F(SonvarRace, AStopCompletesWhileASystemAudioStartIsHeldAndThatStartIsUndoneOnceItReturns) {
    auto& screen = platform::sim::simScreen();
    const std::vector<float> samples(512, 0.5f);
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        screen.holdCompletions(platform::sim::ScreenStep::start, true);
        auto source = std::make_shared<SCKAudioCapture>();
        start(source);
        ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
        const auto completions = timeline.count("completion:true");
        microphone.deliverBlock();
        ASSERT_TRUE(waitForCompletions(completions + 1));
        ASSERT_TRUE(screen.waitForHeld(platform::sim::ScreenStep::start, 1));

        auto stopped = std::make_shared<std::promise<bool>>();
        engine->stopCapture([stopped](bool flag) { stopped->set_value(flag); });
        auto answer = stopped->get_future();
        ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready) << "the stop waited for the held start";
        EXPECT_TRUE(answer.get()) << "the microphone was running and stopped";
        EXPECT_EQ(screen.heldCount(platform::sim::ScreenStep::start), 1u);
        EXPECT_FALSE(microphoneSource()->isRunning());
        const auto systemBlocks = timeline.count("system");

        // The start returns; the stream delivers until the engine has stopped it again.
        ASSERT_TRUE(screen.completeNext(platform::sim::ScreenStep::start));
        screen.holdCompletions(platform::sim::ScreenStep::start, false);
        ASSERT_TRUE(eventually([&] {
            screen.pushSamples<float>(samples);
            return !source->isRunning() && screen.runningStreamCount() == 0;
        }));
        settle();
        EXPECT_EQ(timeline.count("system"), systemBlocks);
        const auto state = engine->state();
        EXPECT_EQ(state.microphoneCaptureState.status, AudioCaptureStateType::idle);
        EXPECT_EQ(state.systemAudioCaptureState.status, AudioCaptureStateType::idle);
        EXPECT_FALSE(state.systemAudioCaptureState.hasError);
        if (HasFailure()) break;
    }
    startRequested = false;
}

// Commands that come while a system-audio start is held decide, once it returns, whether the source
// keeps running: a start after the stop keeps it (its blocks reach the host), a second stop has it
// stopped again. (Whether the later start reuses the held one or starts it anew depends on which
// comes first, its background work or the release.)
TEST_F(SonvarRace, TheLastCommandWhileASystemAudioStartIsHeldDecidesWhetherItKeepsRunning) {
    for (const bool stopAgain : {false, true}) {
        SCOPED_TRACE(stopAgain ? "start, stop, start, stop" : "start, stop, start");
        freshEngine();
        tap = std::make_shared<TapSource>();
        tap->holdStarts();
        start(tap);
        ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
        microphone.deliverBlock();
        ASSERT_TRUE(tap->waitUntilAStartIsHeld());
        stopAndWait();

        startAndReachMicrophoneCompletion();
        if (stopAgain) stopAndWait();
        tap->releaseStarts();
        settle();
        EXPECT_TRUE(eventually([&] { return tap->isRunning() == !stopAgain && systemChannelRunning() == !stopAgain; }))
            << "tap " << tap->isRunning() << " channel " << systemChannelRunning() << " starts " << tap->startCalls()
            << " stops " << tap->stopCalls();
        const auto systemBlocks = timeline.count("system");
        tap->publishBlock(SampleBlock(512, 0.5f));
        tap->drain();
        EXPECT_EQ(timeline.count("system"), systemBlocks + (stopAgain ? 0 : 1));
    }
}

// A start asked while a start of the same source is under way, with no stop between them, is answered
// by that start if it succeeds; if it fails, the later start gets an attempt of its own.
TEST_F(SonvarRace, AStartWhileAFailingStartOfTheSameSourceRunsGetsAnAttemptOfItsOwn) {
    tap->holdStarts();
    tap->failNextStart(CoreAudioTapCaptureError(CoreAudioTapCaptureError::Case::tapCreationFailed));
    start(tap);
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    microphone.deliverBlock();
    ASSERT_TRUE(tap->waitUntilAStartIsHeld());
    const auto completions = timeline.count("completion:true");
    start(tap);
    microphone.deliverBlock();  // the second start's first block asks for system audio again
    ASSERT_TRUE(waitForCompletions(completions + 1));
    // Gives the request a moment to meet the held start, where an engine that merges the two loses it.
    waitBriefly([] { return false; });
    tap->releaseStarts();
    EXPECT_TRUE(eventually([&] { return tap->isRunning() && systemChannelRunning(); }))
        << "starts " << tap->startCalls();
    EXPECT_EQ(tap->startCalls(), 2);
}

TEST_F(SonvarRace, AStartMadeInsideAStartCompletionGetsItsOwnCompletion) {
    Answers answers;
    engine->startCapture(tap, [&, outer = answers.handlerFor(1)](bool running) {
        engine->startCapture(tap, answers.handlerFor(2));
        outer(running);
    });
    startRequested = true;
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    microphone.deliverBlock();
    ASSERT_TRUE(answers.waitFor(1));
    microphone.deliverBlock();
    ASSERT_TRUE(answers.waitFor(2));
    flushMainQueue();
    EXPECT_EQ(answers.count(1), 1u);
    EXPECT_EQ(answers.count(2), 1u);
}

TEST_F(SonvarRace, ALateFirstBlockCallbackDoesNotTakeALaterStartsCompletion) {
    Answers answers;
    engine->startCapture(tap, answers.handlerFor(1));
    startRequested = true;
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    std::promise<void> gate;
    platform::DispatchQueue::main().async([opened = gate.get_future().share()] { opened.wait(); });
    microphone.deliverBlock();  // the first start's callback waits behind the gate
    ASSERT_TRUE(timeline.waitFor("mic"));
    engine->startCapture(tap, answers.handlerFor(2));
    gate.set_value();
    ASSERT_TRUE(answers.waitFor(1));
    microphone.deliverBlock();
    ASSERT_TRUE(answers.waitFor(2));
    ASSERT_TRUE(eventually([&] { return tap->isRunning(); }));
    flushMainQueue();
    EXPECT_EQ(answers.count(1), 1u);
    EXPECT_EQ(answers.count(2), 1u);
}

// A block of a stopped session: its queue saw the microphone running, then sent the block only after
// the stop, its completion and the next start. Only the next start's own session may answer that start.
// A host that stops and starts again while the stop's task is held short of the microphone (here by the
// host itself, inside onEvent with an event said before the stop): the old capture still delivers, and
// the new start's microphone is then refused. The old capture's blocks must not answer the new start.
TEST_F(SonvarRace, ABlockOfTheCaptureAStopIsStillToEndDoesNotAnswerTheStartAfterIt) {
    class HoldingHost final : public EventListener {
      public:
        void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string&,
                                              const std::string&) override {
            if (message != "hold") return;
            entered.set_value();
            opened.wait();
        }
        std::promise<void> entered;
        std::shared_future<void> opened;
    };
    Answers answers;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        startAndReachMicrophoneCompletion();
        ASSERT_TRUE(eventually([&] { return tap->isRunning(); }));

        auto host = std::make_shared<HoldingHost>();
        std::promise<void> gate;
        host->opened = gate.get_future().share();
        engine->eventWriter().setDelegate(host);
        std::thread sayer([&] { microphoneSource()->eventStream().send(NuvraAudioEvent(std::nullopt, "hold", NuvraAudioEventLevel::info)); });
        ASSERT_EQ(host->entered.get_future().wait_for(kPatience), std::future_status::ready);

        auto stopped = std::make_shared<std::promise<bool>>();
        engine->stopCapture([stopped](bool result) { stopped->set_value(result); });
        microphone.machine().setAuthorizationStatus(platform::capture::AuthorizationStatus::denied);
        engine->startCapture(tap, answers.handlerFor(trial));
        // The old capture still runs and delivers.
        ASSERT_TRUE(microphoneSource()->isRunning());
        for (int block = 0; block < 3; ++block) microphone.deliverBlock();
        flushMainQueue();
        EXPECT_EQ(answers.count(trial), 0u) << "answered by the capture the stop is still to end";

        gate.set_value();
        sayer.join();
        ASSERT_EQ(stopped->get_future().wait_for(kPatience), std::future_status::ready);
        settle();
        microphone.deliverBlock();
        settle();
        EXPECT_EQ(answers.count(trial), 0u);
        EXPECT_FALSE(tap->isRunning()) << "system audio started by the old capture";
        const auto state = engine->state();
        EXPECT_EQ(state.microphoneCaptureState,
                  State<AudioCaptureStateType>(AudioCaptureStateType::idle, true, "accessDenied"));
        EXPECT_EQ(state.systemAudioCaptureState.status, AudioCaptureStateType::idle);

        engine->eventWriter().setDelegate(delegate);
        microphone.machine().setAuthorizationStatus(platform::capture::AuthorizationStatus::authorized);
        stopAndSettle();  // ends the refused start, which the next trial's capture would answer
        if (HasFailure()) break;
    }
}

TEST_F(SonvarRace, EveryStartThatReachesAFirstBlockIsAnsweredExactlyOnceUnderConcurrentCommands) {
    // Four host threads start, feed a block and stop at will; the completions must never repeat.
    Answers answers;
    std::atomic<int> nextId{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                engine->startCapture(tap, answers.handlerFor(nextId++));
                microphone.deliverBlock();
                if ((i + t) % 3 == 0) engine->stopCapture(nullptr);
            }
        });
    }
    for (auto& host : hosts) host.join();
    settle();
    {
        std::lock_guard lock(answers.mutex);
        for (const auto& [id, calls] : answers.byStart) EXPECT_EQ(calls.size(), 1u) << "start " << id;
    }

    // A start with nothing after it is answered once its first block arrives.
    const int last = nextId++;
    engine->startCapture(tap, answers.handlerFor(last));
    startRequested = true;
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    microphone.deliverBlock();
    EXPECT_TRUE(answers.waitFor(last));
}

TEST_F(SonvarRace, TheCompletionIsTrueWhenTheFirstBlockComesBeforeTheStartTaskReturns) {
    // A fast device: its first block reaches the host, and the start callback runs, while the
    // microphone's start is still on its way back.
    for (int trial = 0; trial < 10; ++trial) {
        Answers answers;
        microphone.machine().setSessionStartedHook([&] {
            microphone.deliverBlock();
            answers.waitFor(trial);
        });
        engine->startCapture(tap, answers.handlerFor(trial));
        startRequested = true;
        ASSERT_TRUE(answers.waitFor(trial));
        microphone.machine().setSessionStartedHook(nullptr);
        {
            std::lock_guard lock(answers.mutex);
            EXPECT_EQ(answers.byStart[trial], std::vector<bool>{true}) << "trial " << trial;
        }
        ASSERT_TRUE(eventually([&] { return tap->isRunning(); }));  // system audio came up too
        EXPECT_TRUE(eventually([&] { return sampleLoggerStarts == trial + 1; }));
        stopAndSettle();
        if (HasFailure()) break;
    }
}

namespace {

// Records the first sample of every microphone block: the test numbers its blocks that way.
class NumberingDelegate final : public MacSonvarDelegate {
  public:
    void sonvarWithDidReceiveMicrophoneData(std::span<const float> samples) override {
        std::lock_guard lock(mutex_);
        received_.push_back(samples.empty() ? -1.0f : samples.front());
        changed_.notify_all();
    }
    void sonvarWithDidReceiveSystemAudioData(std::span<const float>) override {}
    void sonvarDidReceiveMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveStatusMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveEventWithMessage(const std::string&, const std::string&, const std::string&) override {}

    bool waitForBlock(float number) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] {
            return std::find(received_.begin(), received_.end(), number) != received_.end();
        });
    }
    std::map<float, int> counts() {
        std::lock_guard lock(mutex_);
        std::map<float, int> result;
        for (float n : received_) ++result[n];
        return result;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> received_;
};

}  // namespace

TEST_F(SonvarRace, StartsWhileCaptureRunsHandEveryBlockToTheHostExactlyOnce) {
    auto numbering = std::make_shared<NumberingDelegate>();
    engine->microphoneStreamer().setDelegate(numbering);
    startAndReachSystemAudio(tap);

    constexpr int kBlocks = 3000;
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (int n = 1; n <= kBlocks; ++n) {
            const std::vector<float> samples(512, static_cast<float>(n));
            microphone.machine().pushSamples<float>(SimulatedMicrophone::kUid, samples);
        }
        feeding = false;
    });
    int starts = 0;
    while (feeding) {
        engine->startCapture(tap, nullptr);
        ++starts;
    }
    feeder.join();
    const std::vector<float> last(512, static_cast<float>(kBlocks + 1));
    microphone.machine().pushSamples<float>(SimulatedMicrophone::kUid, last);
    ASSERT_TRUE(numbering->waitForBlock(static_cast<float>(kBlocks + 1)));  // blocks arrive in order

    const auto counts = numbering->counts();
    int lost = 0;
    int repeated = 0;
    for (int n = 1; n <= kBlocks; ++n) {
        const auto it = counts.find(static_cast<float>(n));
        if (it == counts.end()) {
            ++lost;
        } else if (it->second > 1) {
            ++repeated;
        }
    }
    EXPECT_GT(starts, 10);
    EXPECT_EQ(lost, 0) << "of " << kBlocks << " blocks, with " << starts << " starts";
    EXPECT_EQ(repeated, 0) << "of " << kBlocks << " blocks, with " << starts << " starts";
    settle();
}

TEST_F(SonvarRace, ABurstOfCommandsFromFourHostThreadsHoldsOnlyAFewBackgroundThreads) {
    auto& executor = platform::Executor::shared();
    ASSERT_TRUE(executor.waitUntilIdle(kPatience));
    executor.resetPeakThreadCount();
    const auto before = executor.threadCount();

    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                engine->startCapture(tap, nullptr);
                engine->stopCapture(nullptr);
            }
        });
    }
    for (auto& host : hosts) host.join();
    settle();
    // Source starts and stops wait their turn without holding a thread each: one runs them, and the
    // microphone's own blocking call takes one more.
    EXPECT_LE(executor.peakThreadCount(), std::max<std::size_t>(before, 4)) << "threads before: " << before;
    expectAllIdle(0);
}

TEST_F(SonvarRace, AStopDuringAMicrophoneRestartLeavesTheMicrophoneOff) {
    microphone.machine().connect({"test-mic-2", "Second Microphone", {1}, {}});
    for (int trial = 0; trial < 4; ++trial) {
        startAndReachSystemAudio(tap);
        // Holds the restart between its stop and its start, where the microphone reads as not running.
        std::atomic<bool> armed{true};
        std::atomic<bool> answered{false};
        std::promise<void> inWindow;
        auto watch = microphoneSource()->eventStream().sink([&](const NuvraAudioEvent& event) {
            if (event.message != "Starting microphone capture" || !armed.exchange(false)) return;
            inWindow.set_value();
            waitBriefly([&] { return answered.load(); });  // a stop that passes the microphone by is done now
        });
        microphone.machine().setDefaultInput("test-mic-2");
        ASSERT_EQ(inWindow.get_future().wait_for(kPatience), std::future_status::ready);

        std::promise<void> stopped;
        engine->stopCapture([&](bool) {
            answered = true;
            stopped.set_value();
        });
        startRequested = false;
        ASSERT_EQ(stopped.get_future().wait_for(kPatience), std::future_status::ready);
        settle();
        watch.cancel();
        expectAllIdle(trial);
        if (HasFailure()) break;
        microphone.machine().setDefaultInput(SimulatedMicrophone::kUid);  // nothing listens while stopped
    }
}
