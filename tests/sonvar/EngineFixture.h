#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "../capturing/LogCapture.h"
#include "Microphone.h"
#include "Recorder.h"
#include "TestSystemSources.h"
#include "platform/core/Executor.h"
#include "platform/reporting/ReportingClient.h"
#include "sonvar/Sonvar.h"

namespace audrel::testing {

// Well-formed and on the loopback address, where nobody listens: reports are refused and dropped.
inline constexpr const char* kTestDsn = "http://public@127.0.0.1:1/7";

// Polls `condition` until it holds or the patience runs out. Only for what the engine announces to
// nobody (a channel marked running by a background task); everything else waits on its own signal.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs everything queued on the main queue so far.
inline void flushMainQueue() {
    platform::DispatchQueue::main().sync([] {});
}

// A fresh engine on the simulated machine with a recording delegate on all five writers.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("AUDREL_REPORTING_DSN", kTestDsn, 1);
        engine = Sonvar::makeForTesting(
            {[counters = counters] { ++counters->starts; }, [counters = counters] { ++counters->stops; }});
        installDelegate();
    }

    void TearDown() override {
        // Leave no start in flight and no source running for the next test of this process.
        if (startRequested) {
            EXPECT_TRUE(eventually([&] {
                const auto microphone = engine->state().microphoneCaptureState;
                return microphone.status == AudioCaptureStateType::running || microphone.hasError;
            }));
        }
        bool anyRunning = false;
        for (const auto& source : engine->audioCaptureSources())
            anyRunning = anyRunning || source->isRunning();
        if (anyRunning) {
            const auto stops = timeline.count("stop:true") + timeline.count("stop:false");
            engine->stopCapture([timeline = timelineOwner](bool stopped) {
                timeline->append(stopped ? "stop:true" : "stop:false");
            });
            EXPECT_TRUE(eventually(
                [&] { return timeline.count("stop:true") + timeline.count("stop:false") > stops; }));
        }
    }

    // Starts a table row from scratch: the previous engine stopped, a fresh one in its place.
    void freshEngine() {
        TearDown();
        startRequested = false;
        SetUp();
    }

    void installDelegate() {
        for (BridgeWriter* writer :
             {&engine->audioStreamer(), &engine->microphoneStreamer(), &engine->deviceListWriter(),
              &engine->statusWriter(), &engine->eventWriter()})
            writer->setDelegate(delegate);
    }

    void start(std::shared_ptr<SystemAudioCapture> source) {
        startRequested = true;
        engine->startCapture(std::move(source), [timeline = timelineOwner](bool running) {
            timeline->append(running ? "completion:true" : "completion:false", currentQueueLabel());
        });
    }

    // Stops and waits for the stop completion; returns its flag.
    bool stopAndWait() {
        startRequested = false;  // every test lets its start settle before it stops
        auto promise = std::make_shared<std::promise<bool>>();
        auto result = promise->get_future();
        engine->stopCapture([timeline = timelineOwner, promise](bool stopped) {
            timeline->append(stopped ? "stop:true" : "stop:false", currentQueueLabel());
            promise->set_value(stopped);
        });
        EXPECT_EQ(result.wait_for(kPatience), std::future_status::ready);
        return result.get();
    }

    // Waits for `count` start completions with true, and for the rest of their callbacks (sample logger
    // start, removal of the start-callback entries), which run on the main queue right after them.
    bool waitForCompletions(std::size_t count) {
        const bool arrived = timeline.waitFor("completion:true", count);
        flushMainQueue();
        return arrived;
    }

    // Lets every background task and every main-queue item that is already on its way run out.
    static void settle() {
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(platform::Executor::shared().waitUntilIdle(kPatience));
            flushMainQueue();
        }
    }

    bool microphoneChannelRunning() const {
        return engine->state().microphoneCaptureState.status == AudioCaptureStateType::running;
    }
    bool systemChannelRunning() const {
        return engine->state().systemAudioCaptureState.status == AudioCaptureStateType::running;
    }

    // Starts with `source` and walks the road to both channels running and the completion called;
    // `listed` is the system-audio source expected to run (the new one unless a listed one is kept).
    void startAndReachSystemAudio(const std::shared_ptr<SystemAudioCapture>& source,
                                  std::shared_ptr<SystemAudioCapture> listed = nullptr) {
        if (!listed) listed = source;
        start(source);
        ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
        const auto completions = timeline.count("completion:true");
        microphone.deliverBlock();
        ASSERT_TRUE(waitForCompletions(completions + 1));
        ASSERT_TRUE(eventually([&] { return listed->isRunning() && systemChannelRunning(); }));
    }

    platform::ReportingClient& reporting() { return platform::ReportingClient::shared(); }

    SimulatedMicrophone microphone;
    LogCapture log;
    // Shared with the engine's callbacks and tasks, which may outlive the test by a moment.
    struct Counters {
        std::atomic<int> starts{0};
        std::atomic<int> stops{0};
    };
    const std::shared_ptr<Timeline> timelineOwner = std::make_shared<Timeline>();
    const std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    Timeline& timeline = *timelineOwner;
    std::atomic<int>& sampleLoggerStarts = counters->starts;
    std::atomic<int>& sampleLoggerStops = counters->stops;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(timelineOwner);
    std::shared_ptr<Sonvar> engine;
    bool startRequested = false;
};

}  // namespace audrel::testing
