/*
 * Tests the input device list the engine reports: sendDeviceList calls the host's devices callback
 * before returning with a compact JSON array of the simulated machine's input devices, gives "[]"
 * when none are connected, and with no delegate still builds the list and logs a failed device
 * query.
 */
#include <nlohmann/json.hpp>

#include "EngineFixture.h"

using namespace audrel;
using namespace audrel::testing;
using nlohmann::json;

namespace {

class SonvarDeviceList : public EngineTest {};

}  // namespace

TEST_F(SonvarDeviceList, ADeviceListRequestReachesTheDevicesCallbackBeforeItReturns) {
    engine->sendDeviceList();
    const auto entries = timeline.entries();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].starts_with("devices:")) << entries[0];
    // 8 is the length of the "devices:" prefix.
    const std::string text = entries[0].substr(8);
    // A compact dump has no whitespace, so the text equals its own re-dump only if it was sent
    // compact.
    EXPECT_EQ(text, json::parse(text).dump());  // compact
    EXPECT_EQ(json::parse(text), json::array({{{"deviceId", SimulatedMicrophone::kUid},
                                               {"deviceName", "Test Microphone"},
                                               {"isDefaultDevice", true}}}));
    EXPECT_EQ(engine->getDeviceList(), text);
}

TEST_F(SonvarDeviceList, AMachineWithoutInputDevicesAnswersAnEmptyArray) {
    microphone.machine().disconnect(SimulatedMicrophone::kUid);
    engine->sendDeviceList();
    EXPECT_EQ(timeline.entries(), std::vector<std::string>{"devices:[]"});
}

TEST_F(SonvarDeviceList, WithoutADelegateTheListIsStillBuiltAndItsFailuresLoggedButNothingIsSent) {
    delegate.reset();
    // Makes the device-list property read return -50, which must be logged once with that status.
    microphone.machine().failProperty(platform::hal::kSystemObject, platform::hal::selector::devices, -50,
                                      platform::sim::PropertyStep::dataRead);
    engine->sendDeviceList();
    EXPECT_TRUE(timeline.entries().empty());
    EXPECT_EQ(log.count("Error", "AudioDeviceManager",
                        "Failed to acquire list of input audio devices: OSStatus -50"),
              1u);
}
