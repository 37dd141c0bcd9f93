/*
 * Runs a default-constructed AudioDeviceManager on the simulated machine and checks the JSON text
 * that encodeToJsonString makes of its device list. SetUp switches to the simulated machine and
 * resets it, and TearDown resets it again, so connected devices and injected failures do not carry
 * into other tests. Each listJson call builds a new manager, so every listing reads the machine's
 * current state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "capturing/AudioDeviceManager.h"
#include "extensions/EncodeToJsonString.h"
#include "platform/sim/SimMachine.h"

using namespace audrel;
using namespace audrel::platform;
using nlohmann::json;

namespace {

class DeviceListOnSimulatedMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        machine = &sim::useSimulatedMachine();
        machine->reset();
    }
    void TearDown() override { machine->reset(); }

    std::string listJson() const {
        // A failed encoding is reported as a test failure and turned into "", so the comparison
        // that follows fails as well.
        const auto text = encodeToJsonString(AudioDeviceManager().audioInputDevices(), TextEncoding::utf8);
        EXPECT_TRUE(text.has_value());
        return text.value_or("");
    }
    static json device(const char* id, const char* name, bool isDefault) {
        return {{"deviceId", id}, {"deviceName", name}, {"isDefaultDevice", isDefault}};
    }

    sim::SimMachine* machine = nullptr;
    audrel::testing::LogCapture log;
};

}  // namespace

TEST_F(DeviceListOnSimulatedMachine, AMachineWithoutInputDevicesAnswersAnEmptyArray) {
    EXPECT_EQ(listJson(), "[]");
    machine->connect({"speakers", "Speakers", {}, {2}});
    // Connecting a device with only output channels still leaves the array empty.
    EXPECT_EQ(listJson(), "[]");
}

TEST_F(DeviceListOnSimulatedMachine, ListsInputsInHardwareOrderWithOnlyTheDefaultFlagged) {
    machine->connect({"usb-mic", "USB Microphone", {1}, {}});
    machine->connect({"speakers", "Speakers", {}, {2}});
    machine->connect({"aggregate", "Aggregate Device", {2}, {}, /*knownToCapture=*/false});
    machine->connect({"headset", "Headset", {1, 1}, {2}});
    machine->connect({"camera", "Camera", {}, {}, true, /*camera=*/true});
    machine->setDefaultInput("headset");

    const std::string text = listJson();
    // Parsing and re-dumping with no indent gives the same text, so the encoder writes compact
    // JSON without spaces.
    EXPECT_EQ(text, json::parse(text).dump());  // compact
    EXPECT_EQ(json::parse(text),
              json::array({device("usb-mic", "USB Microphone", false), device("headset", "Headset", true)}));
    EXPECT_EQ(log.countFrom("AudioDeviceManager"), 0u);
}

TEST_F(DeviceListOnSimulatedMachine, AFailingDefaultInputReadFlagsNothingAndLogsNothing) {
    machine->connect({"usb-mic", "USB Microphone", {1}, {}});
    // Failing the system object's default-input read leaves every device unflagged, as in the
    // scripted-hardware test.
    machine->failProperty(hal::kSystemObject, hal::selector::defaultInputDevice, hal::status::unspecified);
    EXPECT_EQ(json::parse(listJson()), json::array({device("usb-mic", "USB Microphone", false)}));
    EXPECT_EQ(log.countFrom("AudioDeviceManager"), 0u);
}

TEST_F(DeviceListOnSimulatedMachine, AFailingDeviceListReadAnswersAnEmptyArrayAndLogsWhy) {
    machine->connect({"usb-mic", "USB Microphone", {1}, {}});
    // The failure is injected at the data-read step, so the list-read error is logged rather than
    // the list-size one.
    machine->failProperty(hal::kSystemObject, hal::selector::devices, -50, sim::PropertyStep::dataRead);
    EXPECT_EQ(listJson(), "[]");
    EXPECT_EQ(log.count("Error", "AudioDeviceManager",
                        "Failed to acquire list of input audio devices: OSStatus -50"),
              1u);
}

TEST_F(DeviceListOnSimulatedMachine, TwoRequestsInARowGiveTheSameList) {
    machine->connect({"usb-mic", "USB Microphone", {1}, {}});
    machine->connect({"headset", "Headset", {1}, {2}});
    // Listing leaves the machine unchanged, so a second request sees the same devices and default.
    EXPECT_EQ(json::parse(listJson()), json::parse(listJson()));
}
