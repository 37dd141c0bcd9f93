#include <nlohmann/json.hpp>

#include "EngineFixture.h"

using namespace audrel;
using namespace audrel::testing;
using nlohmann::json;

namespace {

class SonvarStatus : public EngineTest {
  protected:
    json channel(const char* status, bool hasError, const std::string& message) {
        return {{"status", status}, {"hasError", hasError}, {"errorMessage", message}};
    }
    json status() {
        const auto text = engine->getStatusMessage();
        EXPECT_TRUE(text.has_value());
        EXPECT_EQ(text->find_first_of(" \n\t"), std::string::npos) << *text;  // compact
        return json::parse(text.value_or("null"));
    }
};

}  // namespace

TEST_F(SonvarStatus, BeforeAnyCaptureBothChannelsAreIdleWithoutError) {
    EXPECT_EQ(status(), (json{{"systemAudioCaptureState", channel("idle", false, "")},
                              {"microphoneCaptureState", channel("idle", false, "")}}));
}

TEST_F(SonvarStatus, AStatusRequestReachesTheDelegateBeforeItReturnsAndRepeatsTheSameContent) {
    engine->sendStatus();
    engine->sendStatus();
    const auto entries = timeline.entries();
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_TRUE(entries[0].starts_with("status:"));
    EXPECT_EQ(json::parse(entries[0].substr(7)), json::parse(entries[1].substr(7)));
    EXPECT_EQ(json::parse(entries[0].substr(7)), status());
}

TEST_F(SonvarStatus, RequestsWithoutADelegateAnswerNobody) {
    delegate.reset();
    engine->sendStatus();
    EXPECT_TRUE(timeline.entries().empty());
}

TEST_F(SonvarStatus, AFailedMicrophoneStartShowsAccessDenied) {
    microphone.denyAccess();
    start(std::make_shared<TapSource>());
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
    EXPECT_NE(text->find(R"("errorMessage":"Failed to create device I\/O proc")"), std::string::npos)
        << *text;
}
