#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "E2eSupport.h"
#include "capturing/AudioDeviceManager.h"
#include "platform/Platform.h"
#include "platform/hal/AudioHardware.h"

namespace audrel::e2e {
namespace {

namespace hal = platform::hal;

// The device-list JSON as the host receives it (compact, members by name).
std::string deviceListJson() {
    return nlohmann::json(AudioDeviceManager().audioInputDevices()).dump();
}

std::string entry(const std::string& id, const std::string& name, bool isDefault) {
    return R"({"deviceId":")" + id + R"(","deviceName":")" + name + R"(","isDefaultDevice":)" +
           (isDefault ? "true" : "false") + "}";
}

// The platform learns of server changes from its events, a moment after pactl returns: read the list
// again each time the device list or the default input is reported changed, until it reads `expected` or
// the patience runs out. Returns the last list read.
std::string listOnceItReads(const std::string& expected) {
    auto& hardware = platform::hardware();
    auto queue = platform::DispatchQueue::makeSerial("test.device-list");
    Recorder<std::string> lists;
    auto listener = std::make_shared<const hal::PropertyListener>(
        [&](std::span<const hal::PropertyAddress>) { lists.add(deviceListJson()); });
    const hal::PropertyAddress watched[] = {{hal::selector::devices}, {hal::selector::defaultInputDevice}};
    for (const auto& address : watched) hardware.addPropertyListener(hal::kSystemObject, address, *queue, listener);
    // Registered first, so a change is either in this read or reported to the listener.
    lists.add(deviceListJson());
    lists.waitUntil([&](const auto& read) { return read.back() == expected; });
    for (const auto& address : watched) hardware.removePropertyListener(hal::kSystemObject, address, *queue, listener);
    queue->sync([] {});  // no listener call still running against this frame
    return lists.values().back();
}

class DeviceListE2ETest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (!extraModule.empty()) AudioServer::unloadModule(extraModule);
        AudioServer::pactl("set-default-source audrel_mic");
    }

    std::string extraModule;
};

const std::string kBothMics =
    "[" + entry("audrel_mic", "Virtual Mic", true) + "," + entry("audrel_mic2", "Virtual Mic 2", false) + "]";

TEST_F(DeviceListE2ETest, TheListNamesBothVirtualMicsInServerOrderWithoutMonitorsAndFlagsTheDefault) {
    EXPECT_EQ(listOnceItReads(kBothMics), kBothMics);
}

TEST_F(DeviceListE2ETest, ANewDefaultSourceMovesTheFlagButNotTheOrder) {
    AudioServer::pactl("set-default-source audrel_mic2");
    const std::string expected = "[" + entry("audrel_mic", "Virtual Mic", false) + "," +
                                 entry("audrel_mic2", "Virtual Mic 2", true) + "]";
    EXPECT_EQ(listOnceItReads(expected), expected);
}

TEST_F(DeviceListE2ETest, AMicrophoneAddedLaterIsListedLastAndLeavesTheListWhenRemoved) {
    extraModule = AudioServer::loadModule(
        "module-remap-source source_name=audrel_e2e_extra master=audrel_speakers.monitor channels=1 "
        "channel_map=mono source_properties=device.description=Extra_Mic");
    const std::string withExtra = "[" + entry("audrel_mic", "Virtual Mic", true) + "," +
                                  entry("audrel_mic2", "Virtual Mic 2", false) + "," +
                                  entry("audrel_e2e_extra", "Extra_Mic", false) + "]";
    EXPECT_EQ(listOnceItReads(withExtra), withExtra);

    AudioServer::unloadModule(extraModule);
    extraModule.clear();
    EXPECT_EQ(listOnceItReads(kBothMics), kBothMics);
}

}  // namespace
}  // namespace audrel::e2e
