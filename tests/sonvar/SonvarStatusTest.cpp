/*
 * Exercises the engine's status text. getStatusMessage returns compact JSON holding a status, a
 * hasError flag and an errorMessage for each of the two channels. sendStatus hands the same text
 * to the delegate, which records it in the timeline as "status:" followed by the JSON. The tests
 * check the idle, running and stopped states, a denied microphone, JSON escaping, and a host that
 * reads the status from inside an error event.
 */
#include <nlohmann/json.hpp>

#include "EngineFixture.h"

using namespace audrel;
using namespace audrel::testing;
using nlohmann::json;

namespace {

class SonvarStatus : public EngineTest {
  protected:
    // Builds the JSON object expected for one channel record.
    json channel(const char* status, bool hasError, const std::string& message) {
        return {{"status", status}, {"hasError", hasError}, {"errorMessage", message}};
    }
    // Fails the test if there is no text or if the text holds any space, newline or tab. When
    // there is no text it parses "null", so the comparison fails instead of the parse throwing.
    json status() {
        const auto text = engine->getStatusMessage();
        EXPECT_TRUE(text.has_value());
        EXPECT_EQ(text->find_first_of(" \n\t"), std::string::npos) << *text;  // compact
        return json::parse(text.value_or("null"));
    }

    std::shared_ptr<TapSource> tap = std::make_shared<TapSource>();
};

}  // namespace

TEST_F(SonvarStatus, BeforeAnyCaptureBothChannelsAreIdleWithoutError) {
    EXPECT_EQ(status(), (json{{"systemAudioCaptureState", channel("idle", false, "")},
                              {"microphoneCaptureState", channel("idle", false, "")}}));
}

TEST_F(SonvarStatus, AStatusRequestReachesTheDelegateBeforeItReturnsAndRepeatsTheSameContent) {
    // The delegate records synchronously, so both entries exist as soon as the calls return.
    engine->sendStatus();
    engine->sendStatus();
    const auto entries = timeline.entries();
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_TRUE(entries[0].starts_with("status:"));
    // substr(7) drops the 7-character "status:" prefix; the two answers match each other and the
    // direct read.
    EXPECT_EQ(json::parse(entries[0].substr(7)), json::parse(entries[1].substr(7)));
    EXPECT_EQ(json::parse(entries[0].substr(7)), status());
}

TEST_F(SonvarStatus, RequestsWithoutADelegateAnswerNobody) {
    // With the delegate gone, sendStatus records nothing in the timeline.
    delegate.reset();
    engine->sendStatus();
    EXPECT_TRUE(timeline.entries().empty());
}

TEST_F(SonvarStatus, AFailedMicrophoneStartShowsAccessDenied) {
    microphone.denyAccess();
    start(std::make_shared<TapSource>());
    // Two reports, one for the error event and one for the failed start, mean the record is
    // already set.
    ASSERT_TRUE(reporting().waitForReports(2, kPatience));
    EXPECT_EQ(status()["microphoneCaptureState"], channel("idle", true, "accessDenied"));
    EXPECT_EQ(status()["systemAudioCaptureState"], channel("idle", false, ""));
}

TEST_F(SonvarStatus, RunningChannelsShowRunningAndAStopShowsIdleWithTheErrorsCleared) {
    const auto tap = std::make_shared<TapSource>();
    startAndReachSystemAudio(tap);
    EXPECT_EQ(status(), (json{{"systemAudioCaptureState", channel("running", false, "")},
                              {"microphoneCaptureState", channel("running", false, "")}}));
    EXPECT_TRUE(stopAndWait());
    // The completion comes right after the microphone stopped; system audio stops after it.
    const json idle{{"systemAudioCaptureState", channel("idle", false, "")},
                    {"microphoneCaptureState", channel("idle", false, "")}};
    // Polled, because the completion comes before system audio has stopped.
    EXPECT_TRUE(eventually([&] { return status() == idle; })) << status();
}

TEST_F(SonvarStatus, AFailureTextWithASlashIsEscapedInTheStatusText) {
    const auto tap = std::make_shared<TapSource>();
    tap->failNextStart(CoreAudioTapCaptureError(CoreAudioTapCaptureError::Case::ioProcCreationFailed));
    start(tap);
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    microphone.deliverBlock();
    ASSERT_TRUE(reporting().waitForReports(1, kPatience));
    const auto text = engine->getStatusMessage();
    ASSERT_TRUE(text.has_value());
    // The text escapes the slash as "\/"; the parsed message in the other tests holds a plain
    // slash.
    EXPECT_NE(text->find(R"("errorMessage":"Failed to create device I\/O proc")"), std::string::npos)
        << *text;
}

namespace {

// A host that asks for the status as soon as an error event reaches it.
class AsksForTheStatusOnErrors final : public EventListener {
  public:
    // Holds the recording delegate strongly and the engine weakly.
    AsksForTheStatusOnErrors(std::shared_ptr<MacSonvarDelegate> recording, std::weak_ptr<Sonvar> engine)
        : recording_(std::move(recording)), engine_(std::move(engine)) {}
    void sonvarDidReceiveEventWithMessage(const std::string& message, const std::string& level,
                                          const std::string& process) override {
        // Forwards first, so the event's timeline entry comes before the status answer it
        // triggers.
        recording_->sonvarDidReceiveEventWithMessage(message, level, process);
        if (level != "error") return;
        // Skips the request once the engine is gone.
        if (const auto engine = engine_.lock()) engine->sendStatus();
    }

  private:
    std::shared_ptr<MacSonvarDelegate> recording_;
    std::weak_ptr<Sonvar> engine_;
};

}  // namespace

// The start's task puts a failure into the record before the host hears what the source said while
// failing: a status read on that event shows the case name or the error's text, not the event's text.
TEST_F(SonvarStatus, AStatusReadOnAStartFailuresEventShowsThatFailure) {
    // Each row arms one start failure and names the channel record whose contents it expects.
    struct Row {
        const char* name;
        std::function<void()> arm;
        const char* channelKey;
        const char* errorMessage;
    };
    // The denial lasts for the rest of the test: it comes last.
    const Row rows[] = {
        {"system audio failing with a word first",
         [this] {
             tap->failNextStart(
                 CoreAudioTapCaptureError(CoreAudioTapCaptureError::Case::ioProcCreationFailed),
                 NuvraAudioEvent(std::nullopt, "the device refused the procedure", NuvraAudioEventLevel::error));
         },
         "systemAudioCaptureState", "Failed to create device I/O proc"},
        {"microphone access denied", [this] { microphone.denyAccess(); }, "microphoneCaptureState", "accessDenied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        freshEngine();
        // The search below starts past the entries from earlier rows.
        const auto earlier = static_cast<std::ptrdiff_t>(timeline.entries().size());
        tap = std::make_shared<TapSource>();
        // The event writer holds the host weakly, so this local pointer keeps it alive for the
        // row.
        const auto asking = std::make_shared<AsksForTheStatusOnErrors>(delegate, engine);  // held weakly
        engine->eventWriter().setDelegate(asking);
        // Armed before the start so the failure or denial is in place when the start runs.
        row.arm();
        start(tap);
        if (std::string(row.channelKey) == "systemAudioCaptureState") {
            ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
            microphone.deliverBlock();  // system audio starts on the first block
        }
        std::optional<std::string> status;
        ASSERT_TRUE(eventually([&] {
            const auto entries = timeline.entries();
            // Finds this row's first error event, then the first status answer after it.
            const auto error = std::find_if(entries.begin() + earlier, entries.end(),
                                            [](const std::string& e) { return e.starts_with("event:error:"); });
            // The host's own entries come between (a completion, a block), its status answer after them.
            const auto answer = std::find_if(error, entries.end(),
                                             [](const std::string& e) { return e.starts_with("status:"); });
            if (answer == entries.end()) return false;
            status = *answer;
            return true;
        }));
        // The record shows the error's text or the case name, not the words the source said while
        // failing.
        EXPECT_EQ(json::parse(status->substr(7))[row.channelKey], channel("idle", true, row.errorMessage));
    }
}
