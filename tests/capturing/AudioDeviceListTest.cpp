/*
 * Tests AudioDeviceManager::audioInputDevices against ScriptedHardware, a scripted hardware layer,
 * and KnownDevices, which maps unique IDs to the names the capture layer knows. A device is listed
 * only when it has input channels, its UID reads as a string and the capture layer knows that UID.
 * It is flagged as default when it matches the default-input read. A failed read of the whole list
 * logs one error under the manager's tag and yields an empty list, while a failed per-device read
 * logs one line and drops only that device. The JSON form of AudioDevice is checked too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FakeDeviceLayers.h"
#include "LogCapture.h"
#include "capturing/AudioDeviceManager.h"

using namespace audrel;
using namespace audrel::testing;
using Device = AudioDeviceManager::AudioDevice;

namespace {

constexpr std::string_view kTag = "AudioDeviceManager";

class AudioDeviceList : public ::testing::Test {
  protected:
    ScriptedHardware hardware;
    KnownDevices capture;
    AudioDeviceManager manager{hardware, capture};
    LogCapture log;

    // Registers a device with the hardware and its name with the capture layer under the same uid.
    // channels holds the channel count of each input stream and defaults to one mono stream.
    void addInput(hal::ObjectID id, std::string uid, std::string name,
                  std::vector<std::uint32_t> channels = {1}) {
        hardware.devices.push_back({id, std::move(channels), uid});
        capture.namesByUniqueID[uid] = std::move(name);
    }
};

}  // namespace

TEST_F(AudioDeviceList, ListsInputDevicesInHardwareOrderAndFlagsOnlyTheDefault) {
    addInput(40, "uid-b", "Bee");
    addInput(12, "uid-a", "Ay");
    addInput(77, "uid-c", "Cee");
    hardware.defaultInput = 12;
    EXPECT_EQ(manager.audioInputDevices(),
              (std::vector<Device>{{"uid-b", "Bee", false}, {"uid-a", "Ay", true}, {"uid-c", "Cee", false}}));
    EXPECT_EQ(log.countFrom(kTag), 0u);
}

TEST_F(AudioDeviceList, LeavesOutOutputOnlyDevicesAndDevicesTheCaptureLayerDoesNotKnow) {
    addInput(1, "uid-in", "Input");
    hardware.devices.push_back({2, {}, std::string("uid-out")});
    capture.namesByUniqueID["uid-out"] = "Speakers";
    hardware.devices.push_back({3, {2}, std::string("uid-aggregate")});  // inputs, but unknown to capture
    hardware.devices.push_back({4, {1}, std::nullopt});                  // the UID read yields no string
    EXPECT_EQ(manager.audioInputDevices(), (std::vector<Device>{{"uid-in", "Input", false}}));
    EXPECT_EQ(log.countFrom(kTag), 0u);
}

TEST_F(AudioDeviceList, ADeviceWithTwoOneChannelInputStreamsIsListed) {
    addInput(5, "uid-two", "Two streams", {1, 1});
    EXPECT_EQ(manager.audioInputDevices().size(), 1u);
}

TEST_F(AudioDeviceList, AMachineWithoutInputDevicesListsNothing) {
    hardware.devices.push_back({2, {}, std::string("uid-out")});
    EXPECT_TRUE(manager.audioInputDevices().empty());
    hardware.devices.clear();
    EXPECT_TRUE(manager.audioInputDevices().empty());
}

TEST_F(AudioDeviceList, AFailedDefaultInputReadLeavesEveryDeviceUnflaggedSilently) {
    addInput(1, "uid-a", "Ay");
    addInput(2, "uid-b", "Bee");
    hardware.defaultInput = 1;
    hardware.defaultInputStatus = hal::status::unspecified;
    EXPECT_EQ(manager.audioInputDevices(),
              (std::vector<Device>{{"uid-a", "Ay", false}, {"uid-b", "Bee", false}}));
    // The default input is read once per listed device, not once per listing, so two devices cause
    // two reads.
    EXPECT_EQ(hardware.defaultInputReads, 2);  // read again for every listed device
    EXPECT_EQ(log.countFrom(kTag), 0u);
}

TEST_F(AudioDeviceList, ADefaultDeviceThatIsNotListedFlagsNothing) {
    addInput(1, "uid-a", "Ay");
    hardware.devices.push_back({2, {}, std::string("uid-out")});
    hardware.defaultInput = 2;
    // The default is an output-only device that is not listed, so no listed device matches it.
    EXPECT_EQ(manager.audioInputDevices(), (std::vector<Device>{{"uid-a", "Ay", false}}));
}

TEST_F(AudioDeviceList, AFailedListSizeReadLogsAndListsNothing) {
    addInput(1, "uid-a", "Ay");
    hardware.devicesSizeStatus = hal::status::badObject;
    EXPECT_TRUE(manager.audioInputDevices().empty());
    // The error text ends with the numeric OSStatus as produced by std::to_string.
    EXPECT_EQ(log.count("Error", kTag,
                        "Failed to acquire the size of list of input audio devices: OSStatus " +
                            std::to_string(hal::status::badObject)),
              1u);
}

TEST_F(AudioDeviceList, AFailedListReadLogsAndListsNothing) {
    addInput(1, "uid-a", "Ay");
    hardware.devicesStatus = -50;
    EXPECT_TRUE(manager.audioInputDevices().empty());
    EXPECT_EQ(log.count("Error", kTag, "Failed to acquire list of input audio devices: OSStatus -50"), 1u);
}

TEST_F(AudioDeviceList, PerDeviceReadFailuresLogOneLineAndLeaveOnlyThatDeviceOut) {
    struct Case {
        const char* name;
        void (*fail)(ScriptedHardware::Device&);
        std::string line;
    };
    // The failing ID 4000000000 does not fit a signed 32-bit int, and the expected texts show it
    // printed as an unsigned number.
    const Case cases[] = {
        {"configuration size", [](auto& d) { d.configurationSizeStatus = -50; },
         "Failed to acquire audio device stream configuration size for device with ID \"4000000000\": "
         "OSStatus -50"},
        {"configuration", [](auto& d) { d.configurationStatus = -50; },
         "Failed to acquire audio device stream configuration for device with ID \"4000000000\": OSStatus "
         "-50"},
        {"uid size", [](auto& d) { d.uidSizeStatus = -50; },
         "Failed to acquire audio device UID for device with id \"4000000000\": OSStatus -50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hardware.devices.clear();
        // A fresh capture per case, so its counts cover only this case's listing.
        LogCapture caseLog;
        addInput(1, "uid-a", "Ay");
        addInput(4000000000u, "uid-failing", "Failing");
        addInput(3, "uid-c", "Cee");
        // Index 1 is the failing device, which sits between the two that must still be listed.
        c.fail(hardware.devices[1]);
        EXPECT_EQ(manager.audioInputDevices(),
                  (std::vector<Device>{{"uid-a", "Ay", false}, {"uid-c", "Cee", false}}));
        EXPECT_EQ(caseLog.count("Error", kTag, c.line), 1u);
        // The failure line must be the only one the manager logs for the whole listing.
        EXPECT_EQ(caseLog.countFrom(kTag), 1u);
    }
}

TEST(AudioDeviceJson, EncodesTheThreeMembersAndRequiresThemAllToDecode) {
    const Device device{"uid/1", "Mic \"One\"", true};
    // Conversion in both directions goes through nlohmann's to_json and from_json for Device.
    const nlohmann::json json = device;
    EXPECT_EQ(json, nlohmann::json::parse(
                        R"({"deviceId":"uid/1","deviceName":"Mic \"One\"","isDefaultDevice":true})"));
    EXPECT_EQ(json.get<Device>(), device);
    // A missing isDefaultDevice makes decoding throw rather than default to false.
    EXPECT_THROW(nlohmann::json::parse(R"({"deviceId":"a","deviceName":"b"})").get<Device>(),
                 nlohmann::json::exception);
}
