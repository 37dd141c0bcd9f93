// What a source says while its start runs waits for that start, repeated many times on the simulated
// machine: a stop still wins over it, one source's events never overlap and keep their order, and a
// status read on each start failure's event shows that attempt's failure.
#include <nlohmann/json.hpp>

#include <array>
#include <thread>

#include "EngineFixture.h"

using namespace audrel;
using namespace audrel::testing;
using json = nlohmann::json;

namespace {

constexpr int kTrials = 20;

NuvraAudioEvent said(const std::string& message, NuvraAudioEventLevel level = NuvraAudioEventLevel::info) {
    return NuvraAudioEvent(std::nullopt, message, level);
}

class SonvarEventOrder : public EngineTest {
  protected:
    std::vector<std::string> eventsAfter(std::size_t index, const std::string& prefix) const {
        std::vector<std::string> found;
        const auto entries = timeline.entries();
        for (auto i = index; i < entries.size(); ++i)
            if (entries[i].starts_with(prefix)) found.push_back(entries[i]);
        return found;
    }
};

}  // namespace

// The tap says events without pause while its start is held and a stop comes and completes: none of
// them reaches the host after that completion, also those whose delivery began before the stop.
TEST_F(SonvarEventOrder, NothingSaidBeforeAStopReachesTheHostAfterItsCompletion) {
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        freshEngine();
        const auto tap = std::make_shared<TapSource>();
        tap->holdStarts();
        start(tap);
        ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
        const auto completions = timeline.count("completion:true");
        microphone.deliverBlock();
        ASSERT_TRUE(waitForCompletions(completions + 1));
        ASSERT_TRUE(tap->waitUntilAStartIsHeld());

        std::atomic<bool> saying{true};
        std::atomic<int> saidCount{0};
        std::thread sayer([&] {
            while (saying.load()) {
                for (int i = 0; i < 50; ++i) tap->publishEvent(said("said " + std::to_string(saidCount++)));
                tap->drain();
            }
        });
        ASSERT_TRUE(eventually([&] { return saidCount.load() > 200; }));
        EXPECT_TRUE(stopAndWait());
        const auto stopIndex = *timeline.firstIndexOf("stop:true");
        const auto before = saidCount.load();
        ASSERT_TRUE(eventually([&] { return saidCount.load() > before + 200; }));
        saying = false;
        sayer.join();

        tap->releaseStarts();  // the start returns and is undone; what it held is passed on or dropped
        settle();
        EXPECT_FALSE(tap->isRunning());
        EXPECT_EQ(eventsAfter(stopIndex, "event:info:SystemAudioCapture:said"), std::vector<std::string>{});
        if (HasFailure()) break;
    }
}

namespace {

// A host that asks for a new start whenever system audio fails to start, until it has failed
// `kAttempts` times. On each failure's event it reads the status, has the tap say one more event,
// and stays inside the callback until the next attempt has failed in the engine too.
class RestartsOnFailures final : public EventListener {
  public:
    static constexpr int kAttempts = 4;
    static constexpr std::array<CoreAudioTapCaptureError::Case, kAttempts> kFailures = {
        CoreAudioTapCaptureError::Case::ioProcCreationFailed, CoreAudioTapCaptureError::Case::tapCreationFailed,
        CoreAudioTapCaptureError::Case::aggregateDeviceCreationFailed,
        CoreAudioTapCaptureError::Case::deviceStartFailed};

    RestartsOnFailures(std::shared_ptr<MacSonvarDelegate> recording, std::weak_ptr<Sonvar> engine,
                       std::shared_ptr<TapSource> tap, SimulatedMicrophone& microphone)
        : recording_(std::move(recording)), engine_(std::move(engine)), tap_(std::move(tap)),
          microphone_(microphone) {}

    static std::string failureText(int attempt) {
        return std::string(CoreAudioTapCaptureError(kFailures[static_cast<std::size_t>(attempt)]).rawValue());
    }
    // Arms the tap's next start to fail as attempt `attempt` (0-based) does, saying so first.
    static void arm(TapSource& tap, int attempt) {
        tap.failNextStart(CoreAudioTapCaptureError(kFailures[static_cast<std::size_t>(attempt)]),
                          said("failure " + std::to_string(attempt), NuvraAudioEventLevel::error));
    }

    void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                          const std::string& process) override {
        // One source's events come one at a time; the microphone's own may come beside them.
        if (process != "SystemAudioCapture") return recording_->sonvarDidReceiveEventWithMessage(message, level, process);
        if (inside_.fetch_add(1) > 0) ++overlaps_;
        recording_->sonvarDidReceiveEventWithMessage(message, level, process);
        const auto engine = engine_.lock();
        if (engine && message.starts_with("failure ")) {
            const int attempt = std::stoi(message.substr(8));
            {
                std::lock_guard lock(mutex_);
                const auto status = engine->getStatusMessage();
                statusTexts_.push_back(
                    status ? json::parse(*status)["systemAudioCaptureState"]["errorMessage"].get<std::string>() : "");
            }
            tap_->publishEvent(said("between " + std::to_string(attempt)));
            tap_->drain();  // said, before the next attempt's failure
            if (attempt + 1 < kAttempts) {
                arm(*tap_, attempt + 1);
                engine->startCapture(tap_, nullptr);
                microphone_.deliverBlock();  // the microphone runs: its next block starts system audio
                const auto next = failureText(attempt + 1);
                eventually([&] { return engine->state().systemAudioCaptureState.errorMessage == next; });
            }
        }
        inside_.fetch_sub(1);
    }

    int overlaps() const { return overlaps_.load(); }
    std::vector<std::string> statusTexts() const {
        std::lock_guard lock(mutex_);
        return statusTexts_;
    }

  private:
    std::shared_ptr<MacSonvarDelegate> recording_;
    std::weak_ptr<Sonvar> engine_;
    std::shared_ptr<TapSource> tap_;
    SimulatedMicrophone& microphone_;
    std::atomic<int> inside_{0};
    std::atomic<int> overlaps_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> statusTexts_;
};

}  // namespace

// Each failure's event reaches the host only once the engine's status shows that failure, through
// one call at a time: the next attempt's event waits for the call that asked for it to return.
TEST_F(SonvarEventOrder, EventsOfRepeatedStartFailuresComeOneAtATimeInOrderEachWithItsOwnStatus) {
    std::vector<std::string> expectedOrder;
    std::vector<std::string> expectedStatus;
    for (int attempt = 0; attempt < RestartsOnFailures::kAttempts; ++attempt) {
        expectedOrder.push_back("failure " + std::to_string(attempt));
        expectedOrder.push_back("between " + std::to_string(attempt));
        expectedStatus.push_back(RestartsOnFailures::failureText(attempt));
    }
    const std::string last = "event:info:SystemAudioCapture:between " +
                             std::to_string(RestartsOnFailures::kAttempts - 1);
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        freshEngine();
        const auto earlier = timeline.entries().size();
        const auto tap = std::make_shared<TapSource>();
        const auto host = std::make_shared<RestartsOnFailures>(delegate, engine, tap, microphone);
        engine->eventWriter().setDelegate(host);
        RestartsOnFailures::arm(*tap, 0);
        start(tap);
        ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
        microphone.deliverBlock();
        ASSERT_TRUE(timeline.waitFor(last, static_cast<std::size_t>(trial) + 1));
        settle();

        std::vector<std::string> order;
        for (const auto& entry : eventsAfter(earlier, "event:")) {
            const auto message = entry.substr(entry.rfind(':') + 1);
            if (message.starts_with("failure ") || message.starts_with("between ")) order.push_back(message);
        }
        EXPECT_EQ(host->overlaps(), 0);
        EXPECT_EQ(order, expectedOrder);
        EXPECT_EQ(host->statusTexts(), expectedStatus);
        engine->eventWriter().setDelegate(delegate);
        if (HasFailure()) break;
    }
}
