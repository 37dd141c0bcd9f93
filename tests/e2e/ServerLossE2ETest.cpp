#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "E2eSupport.h"
#include "capturing/system_audio/CoreAudioTapCapture.h"
#include "capturing/system_audio/SCKAudioCapture.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/Executor.h"
#include "platform/pulse/PulseConnection.h"
#include "sonvar/Sonvar.h"

// Dual capture through the engine with the real sources of both system-audio methods, while the private
// server is killed and started again.
namespace audrel::e2e {
namespace {

// The bounds the host is promised, with room for instrumented builds, which run several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif
constexpr auto kLossShown = 1000ms * kSlowdown;
constexpr auto kBackDelivering = 2000ms * kSlowdown;
constexpr std::size_t kRoundsPerMethod = 20;
constexpr auto kStartAnswered = 10s;

// Rounds of the start after a stop while the server was away: AUDREL_E2E_RESTART_ROUNDS, else few enough
// that each of CI's runs stays short (the fault it looks for was rare: look for it with 50 or more).
std::size_t restartRounds() {
    const char* text = std::getenv("AUDREL_E2E_RESTART_ROUNDS");
    if (text == nullptr || *text == '\0') return 8;
    char* end = nullptr;
    const unsigned long rounds = std::strtoul(text, &end, 10);
    if (*end != '\0' || rounds == 0) {
        ADD_FAILURE() << "AUDREL_E2E_RESTART_ROUNDS must be a positive whole number, not " << text;
        return 1;
    }
    return rounds;
}

enum class Method { processTap, screenCapture };

// How long a plain recorder started now takes to get 50 ms of audio from `device`, more than the three
// blocks awaited of each channel. A PulseAudio server that has just started holds back a new recorder's
// first data for up to two seconds (its null sinks run their first block at their longest latency), and a
// PipeWire server may pause a source for a moment while its session manager sets it up again; no client
// can shorten either.
std::chrono::milliseconds plainRecordersFirstData(const std::string& device) {
    const auto begun = std::chrono::steady_clock::now();
    const std::string command = "timeout 10 parec --raw --format=s16le --channels=1 --rate=48000 --latency-msec=10 -d " +
                                device + " 2>/dev/null | head -c 4800 >/dev/null";
    (void)std::system(command.c_str());
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
}

std::shared_ptr<SystemAudioCapture> makeSource(Method method) {
    if (method == Method::processTap) return std::make_shared<CoreAudioTapCapture>();
    return std::make_shared<SCKAudioCapture>();
}

// Counts each channel's blocks and keeps every event as "level:process:message".
class HostDelegate final : public MacSonvarDelegate {
  public:
    void sonvarWithDidReceiveMicrophoneData(std::span<const float>) override {
        if (atFirstMicrophoneBlock && mic.size() == 0) atFirstMicrophoneBlock();
        mic.add(true);
    }
    void sonvarWithDidReceiveSystemAudioData(std::span<const float>) override { system.add(true); }
    void sonvarDidReceiveMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveStatusMessageWithMessage(const std::string&) override {}
    void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                          const std::string& process) override {
        events.add(level + ":" + process + ":" + message);
    }
    // Among the events, so that one wait sees whichever answers a start first.
    void startAnswered(bool running) { events.add(std::string(kCompletion) + (running ? "true" : "false")); }

    static constexpr std::string_view kCompletion = "completion:";

    Recorder<bool> mic;
    Recorder<bool> system;
    Recorder<std::string> events;
    // Set before the start; runs on the microphone's delivery thread, before the engine sees the block.
    std::function<void()> atFirstMicrophoneBlock;
};

class ServerLoss : public ::testing::TestWithParam<Method> {
  protected:
    void TearDown() override {
        AudioServer::start();
        if (engine) (void)stop();
    }

    void makeEngine() {
        engine = Sonvar::makeForTesting();
        delegate = std::make_shared<HostDelegate>();
        for (BridgeWriter* writer : {&engine->audioStreamer(), &engine->microphoneStreamer(),
                                     &engine->deviceListWriter(), &engine->statusWriter(), &engine->eventWriter()})
            writer->setDelegate(delegate);
    }

    void startEngine(Method method) {
        makeEngine();
        ASSERT_NO_FATAL_FAILURE(startAndSeeBothDeliver(method));
    }

    // Starts with a new source, as a host does; the completion comes among the events.
    void requestStart(Method method) {
        engine->startCapture(makeSource(method),
                             [delegate = delegate](bool running) { delegate->startAnswered(running); });
        // A source of the kind already listed stays; the new one is dropped.
        for (const auto& listed : engine->audioCaptureSources())
            if (auto system = std::dynamic_pointer_cast<SystemAudioCapture>(listed)) source = system;
    }

    void startAndSeeBothDeliver(Method method) {
        const auto from = delegate->events.size();
        requestStart(method);
        const std::string completed = std::string(HostDelegate::kCompletion) + "true";
        ASSERT_TRUE(delegate->events.waitUntil(
            [&](const auto& events) { return std::find(events.begin() + from, events.end(), completed) != events.end(); },
            kStartAnswered))
            << "no completion";
        ASSERT_TRUE(bothDeliver(10s));
    }

    // Both channels deliver further blocks within `patience`.
    bool bothDeliver(std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        const auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        };
        return delegate->mic.waitForCount(delegate->mic.size() + 3, left()) &&
               delegate->system.waitForCount(delegate->system.size() + 3, left());
    }

    static std::size_t errorEvents(const std::vector<std::string>& events, const std::string& process) {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
            return e.rfind("error:" + process + ":", 0) == 0;
        }));
    }
    std::size_t errorEvents(const std::string& process) const { return errorEvents(delegate->events.values(), process); }

    // Kills the server and waits for both channels' error events; the engine marks a channel before the
    // host hears of its failure.
    void killAndSeeBothDown() {
        const auto system = errorEvents("SystemAudioCapture");
        const auto mic = errorEvents("MicrophoneAudioCapture");
        ASSERT_NO_FATAL_FAILURE(AudioServer::kill());
        ASSERT_TRUE(delegate->events.waitUntil(
            [&](const auto& events) {
                return errorEvents(events, "SystemAudioCapture") > system &&
                       errorEvents(events, "MicrophoneAudioCapture") > mic;
            },
            kLossShown))
            << "no error event from both channels";
        const auto state = engine->state();
        EXPECT_EQ(state.systemAudioCaptureState.status, AudioCaptureStateType::idle);
        EXPECT_TRUE(state.systemAudioCaptureState.hasError);
        EXPECT_NE(state.systemAudioCaptureState.errorMessage.find("audio server went away"), std::string::npos)
            << state.systemAudioCaptureState.errorMessage;
        EXPECT_EQ(state.microphoneCaptureState.status, AudioCaptureStateType::idle);
        EXPECT_TRUE(state.microphoneCaptureState.hasError);
        EXPECT_FALSE(source->isRunning());
    }

    std::optional<bool> stop() { return stopCaptureAndWait(*engine); }

    std::shared_ptr<Sonvar> engine;
    std::shared_ptr<HostDelegate> delegate;
    std::shared_ptr<SystemAudioCapture> source;
};

const char* nameOf(Method method) { return method == Method::processTap ? "process tap" : "screen capture"; }

// Rounds with each method, one test per method so that each stays within its own time limit: the failure
// shows within a second, and both channels deliver again within two seconds of the server's return (beyond
// what the server itself holds back from any new recorder), with no host action.
TEST_P(ServerLoss, KilledAndRestartedDuringDualCaptureRepeatedly) {
    const Method method = GetParam();
    ASSERT_NO_FATAL_FAILURE(startEngine(method));
    std::chrono::steady_clock::duration slowestLoss{}, slowestReturn{}, slowestOwnShare{};
    for (std::size_t round = 1; round <= kRoundsPerMethod; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(killAndSeeBothDown());
        slowestLoss = std::max(slowestLoss, std::chrono::steady_clock::now() - killed);
        EXPECT_EQ(errorEvents("SystemAudioCapture"), round);

        ASSERT_NO_FATAL_FAILURE(AudioServer::start());
        const auto back = std::chrono::steady_clock::now();
        auto micHeld = std::async(std::launch::async, [] { return plainRecordersFirstData("audrel_mic"); });
        auto speakersHeld =
            std::async(std::launch::async, [] { return plainRecordersFirstData("audrel_speakers.monitor"); });
        ASSERT_TRUE(bothDeliver(kBackDelivering + 10s)) << "capture did not come back";
        const auto took = std::chrono::steady_clock::now() - back;
        const auto serverHeld = std::max(micHeld.get(), speakersHeld.get());
        EXPECT_LE(took, serverHeld + kBackDelivering) << "the server held a plain recorder's first data for "
                                                      << serverHeld.count() << " ms";
        slowestReturn = std::max(slowestReturn, took);
        slowestOwnShare = std::max(slowestOwnShare, took - serverHeld);
        const auto state = engine->state();
        EXPECT_EQ(state.systemAudioCaptureState, State<AudioCaptureStateType>(AudioCaptureStateType::running));
        EXPECT_EQ(state.microphoneCaptureState, State<AudioCaptureStateType>(AudioCaptureStateType::running));
    }
    ASSERT_EQ(stop(), std::optional<bool>(true));
    engine.reset();
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::printf("[e2e] %s: failure shown within %lld ms, capture back within %lld ms (%lld ms beyond what the "
                "server held a plain recorder)\n",
                nameOf(method), static_cast<long long>(duration_cast<milliseconds>(slowestLoss).count()),
                static_cast<long long>(duration_cast<milliseconds>(slowestReturn).count()),
                static_cast<long long>(duration_cast<milliseconds>(slowestOwnShare).count()));
}

// The server dies while the host has the first microphone block, so the system-audio start that block sets
// off meets no server: the host hears of that failure once, and both channels come back with the server,
// with no host action.
TEST_P(ServerLoss, KilledAtTheFirstMicrophoneBlockBothChannelsComeBackWithTheServer) {
    const Method method = GetParam();
    makeEngine();
    // The host's subscription has each block before the engine's first-block handler, which starts system
    // audio, so the kill is done before that start.
    auto killed = std::make_shared<std::promise<void>>();
    auto killDone = killed->get_future();
    delegate->atFirstMicrophoneBlock = [killed] {
        AudioServer::kill();
        killed->set_value();
    };
    requestStart(method);
    ASSERT_EQ(killDone.wait_for(kStartAnswered), std::future_status::ready) << "no microphone block";

    const std::string failed = "error:SystemAudioCapture:Failure in system audio capture: ";
    const auto startFailures = [&](const std::vector<std::string>& events) {
        return std::count_if(events.begin(), events.end(),
                             [&](const std::string& e) { return e.rfind(failed, 0) == 0; });
    };
    // The first block's answer, on the main queue, meets either a microphone that still runs, and starts
    // system audio into the lost server, or one already known lost, and then waits for the microphone's
    // return: either way nothing is left down when the server comes back.
    EXPECT_TRUE(delegate->events.waitUntil(
        [&](const auto& events) { return errorEvents(events, "MicrophoneAudioCapture") > 0; }, kTimeout * kSlowdown))
        << "the microphone's loss was not told";
    platform::DispatchQueue::main().sync([] {});  // the answer, if it was to come, has come
    const auto answered = [](const std::vector<std::string>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const std::string& e) { return e.starts_with(HostDelegate::kCompletion); });
    };
    const bool startedIntoTheLoss = answered(delegate->events.values());
    if (startedIntoTheLoss) {
        EXPECT_TRUE(delegate->events.waitUntil([&](const auto& events) { return startFailures(events) > 0; },
                                               kTimeout * kSlowdown))
            << "the system-audio start's failure was not told";
        EXPECT_EQ(errorEvents("SystemAudioCapture"), 1u);
        EXPECT_TRUE(engine->state().systemAudioCaptureState.hasError);
    } else {
        EXPECT_EQ(errorEvents("SystemAudioCapture"), 0u);
    }
    EXPECT_EQ(engine->state().systemAudioCaptureState.status, AudioCaptureStateType::idle);

    ASSERT_NO_FATAL_FAILURE(AudioServer::start());
    const auto back = std::chrono::steady_clock::now();
    const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout * kSlowdown);
    const auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
    };
    ASSERT_TRUE(delegate->mic.waitForCount(delegate->mic.size() + 1, patience)) << "the microphone did not come back";
    const auto micBack = since();
    ASSERT_TRUE(delegate->system.waitForCount(delegate->system.size() + 1, patience - micBack))
        << "system audio did not come back";
    const auto systemBack = since();
    const auto left = patience - systemBack;
    ASSERT_TRUE(bothDeliver(left)) << "not both channels deliver again";
    EXPECT_LE(startFailures(delegate->events.values()), 1) << "the retry failed as well";
    EXPECT_LE(errorEvents("SystemAudioCapture"), 1u);
    const auto state = engine->state();
    EXPECT_EQ(state.systemAudioCaptureState, State<AudioCaptureStateType>(AudioCaptureStateType::running));
    EXPECT_EQ(state.microphoneCaptureState, State<AudioCaptureStateType>(AudioCaptureStateType::running));
    ASSERT_EQ(stop(), std::optional<bool>(true));
    engine.reset();
    std::printf("[e2e] %s: after the server's return, the microphone delivered within %lld ms, system audio "
                "within %lld ms (%s)\n",
                nameOf(method), static_cast<long long>(micBack.count()), static_cast<long long>(systemBack.count()),
                startedIntoTheLoss ? "its start had failed into the loss" : "it started with the microphone's return");
}

// A host that stops while the server is away gets nothing back when the server returns.
TEST_P(ServerLoss, AStopWhileTheServerIsAwayStartsNothingWhenItReturns) {
    const Method method = GetParam();
    ASSERT_NO_FATAL_FAILURE(startEngine(method));
    ASSERT_NO_FATAL_FAILURE(killAndSeeBothDown());
    ASSERT_TRUE(stop().has_value()) << "the stop hung";
    // The completion comes once the microphone stopped; the system-audio source follows it.
    ASSERT_TRUE(platform::Executor::shared().waitUntilIdle(10s));
    EXPECT_FALSE(source->awaitsRestart());

    ASSERT_NO_FATAL_FAILURE(AudioServer::start());
    // Once the library is connected again it has told the sources; then everything that set off runs.
    auto& connection = platform::pulse::PulseConnection::shared();
    ASSERT_TRUE(connection.ensureConnected());
    connection.eventQueue().sync([] {});
    for (int pass = 0; pass < 3; ++pass) {
        platform::DispatchQueue::main().sync([] {});
        ASSERT_TRUE(platform::Executor::shared().waitUntilIdle(10s));
    }
    const auto mic = delegate->mic.size();
    const auto system = delegate->system.size();
    EXPECT_FALSE(source->isRunning());
    for (const auto& s : engine->audioCaptureSources()) EXPECT_FALSE(s->isRunning()) << "a source came back";
    EXPECT_EQ(delegate->mic.size(), mic);
    EXPECT_EQ(delegate->system.size(), system);
    engine.reset();
}

// The first error event from `from` on whose channel the status shows failed; empty when none.
std::string failureShown(const std::vector<std::string>& events, std::size_t from, const SonvarState& state) {
    for (std::size_t i = from; i < events.size(); ++i) {
        const bool system = events[i].rfind("error:SystemAudioCapture:", 0) == 0;
        const bool mic = events[i].rfind("error:MicrophoneAudioCapture:", 0) == 0;
        const auto& channel = system ? state.systemAudioCaptureState : state.microphoneCaptureState;
        if ((system || mic) && channel.hasError) return events[i];
    }
    return {};
}

class StartAfterServerLoss : public ServerLoss {
  protected:
    enum class Answer { none, done, failure };

    // Until `done` holds or a failure shows (an error event from `from` on, with its channel's status
    // showing the error), within `patience`. The status and the deliveries are no events: looked at every
    // 100 ms as well.
    Answer awaitAnswer(std::size_t from, std::chrono::milliseconds patience,
                       const std::function<bool(const std::vector<std::string>& events)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        Answer answer = Answer::none;
        while (answer == Answer::none && std::chrono::steady_clock::now() < deadline)
            (void)delegate->events.waitUntil(
                [&](const auto& events) {
                    if (!failureShown(events, from, engine->state()).empty()) {
                        answer = Answer::failure;
                    } else if (done(events)) {
                        answer = Answer::done;
                    }
                    return answer != Answer::none;
                },
                100ms);
        return answer;
    }

    std::string eventsAndStatusSince(std::size_t from) const {
        const auto events = delegate->events.values();
        std::string text = "events since the start:";
        for (std::size_t i = from; i < events.size(); ++i) text += "\n  " + events[i].substr(0, 200);
        return text + "\nstatus: " + nlohmann::json(engine->state()).dump();
    }
};

// The exact sequence of a host that stops while the server is away and starts again once it is back,
// repeated: the start is answered within its bound, by the completion with both channels delivering, or
// by a failure's error event with the status showing the error.
TEST_P(StartAfterServerLoss, AStartAfterAStopWhileTheServerWasAwayIsAnswered) {
    const Method method = GetParam();
    const std::size_t rounds = restartRounds();
    const auto patience = kStartAnswered * kSlowdown;
    ASSERT_NO_FATAL_FAILURE(startEngine(method));
    std::chrono::steady_clock::duration slowest{};
    std::size_t failures = 0;
    for (std::size_t round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(killAndSeeBothDown());
        ASSERT_TRUE(stop().has_value()) << "the stop hung";
        ASSERT_NO_FATAL_FAILURE(AudioServer::start());

        const auto from = delegate->events.size();
        const auto mic = delegate->mic.size();
        const auto system = delegate->system.size();
        const auto asked = std::chrono::steady_clock::now();
        requestStart(method);
        const std::string completed = std::string(HostDelegate::kCompletion) + "true";
        Answer answer = awaitAnswer(from, patience, [&](const auto& events) {
            return std::find(events.begin() + from, events.end(), completed) != events.end();
        });
        ASSERT_NE(answer, Answer::none) << "the start was not answered; " << eventsAndStatusSince(from);
        if (answer == Answer::done) {
            answer = awaitAnswer(from, patience, [&](const auto&) {
                return delegate->mic.size() >= mic + 3 && delegate->system.size() >= system + 3;
            });
            ASSERT_NE(answer, Answer::none)
                << "the start completed, but not both channels deliver, and no failure shows; "
                << eventsAndStatusSince(from);
        }
        slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
        if (answer == Answer::done) continue;
        // A failure answered: running again for the next round.
        ++failures;
        ASSERT_TRUE(stop().has_value()) << "the stop hung";
        ASSERT_NO_FATAL_FAILURE(startAndSeeBothDeliver(method));
    }
    ASSERT_EQ(stop(), std::optional<bool>(true));
    engine.reset();
    std::printf("[e2e] %s: %zu starts after a stop while the server was away, %zu answered by a failure, "
                "slowest answer %lld ms\n",
                nameOf(method), rounds, failures,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

INSTANTIATE_TEST_SUITE_P(BothMethods, ServerLoss, ::testing::Values(Method::processTap, Method::screenCapture),
                         [](const ::testing::TestParamInfo<Method>& info) {
                             return info.param == Method::processTap ? "ProcessTap" : "ScreenCapture";
                         });
// The method with which a start after such a stop once went unanswered.
INSTANTIATE_TEST_SUITE_P(TapMethod, StartAfterServerLoss, ::testing::Values(Method::processTap),
                         [](const ::testing::TestParamInfo<Method>&) { return "ProcessTap"; });

}  // namespace
}  // namespace audrel::e2e
