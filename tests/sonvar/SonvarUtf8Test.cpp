// Texts from outside the library (error descriptions, device names) that are not valid UTF-8 still
// leave the status and the device list answerable.
#include <nlohmann/json.hpp>

#include "EngineFixture.h"

using namespace audrel;
using namespace audrel::testing;
using nlohmann::json;

namespace {

// The text each invalid byte is expected to become in the JSON output.
const std::string kReplacement = "\xEF\xBF\xBD";

class SonvarUtf8 : public EngineTest {};

}  // namespace

TEST_F(SonvarUtf8, AFailureTextThatIsNotUtf8StillLeavesTheStatusAnswered) {
    auto tap = std::make_shared<TapSource>();
    // The failure text ends in two bytes that are not valid UTF-8.
    tap->failNextStart(std::runtime_error("driver said \xFF\xFE"));
    start(tap);
    ASSERT_TRUE(eventually([&] { return microphoneChannelRunning(); }));
    microphone.deliverBlock();
    ASSERT_TRUE(reporting().waitForReports(1, kPatience));

    engine->sendStatus();
    const auto answers = timeline.entries();
    const auto status = std::find_if(answers.begin(), answers.end(),
                                     [](const std::string& e) { return e.starts_with("status:"); });
    ASSERT_NE(status, answers.end()) << "no status answer";
    const auto record = json::parse(status->substr(7));
    for (const char* channel : {"systemAudioCaptureState", "microphoneCaptureState"}) {
        // A runtime_error is of no known type, so both channels take it. The two bytes come out as
        // two copies of kReplacement.
        EXPECT_EQ(record.at(channel).at("hasError"), true);
        EXPECT_EQ(record.at(channel).at("errorMessage"), "driver said " + kReplacement + kReplacement);
    }
}

TEST_F(SonvarUtf8, ADeviceNameThatIsNotUtf8StillLeavesTheDeviceListAnswered) {
    // Connects a device whose name holds a byte that is not valid UTF-8.
    microphone.machine().connect({"odd-mic", "Mic \xC3(2)", {1}, {}});
    const auto text = engine->getDeviceList();
    ASSERT_TRUE(text.has_value());
    const auto devices = json::parse(*text);
    // The new device comes at index 1, after the one already present. Its name has kReplacement in
    // place of the invalid byte, while the ID is unchanged.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1].at("deviceName"), "Mic " + kReplacement + "(2)");
    EXPECT_EQ(devices[1].at("deviceId"), "odd-mic");
}
