/*
 * Checks the platform hardware layer against the running audio server: the device list, each
 * device's UID, name and input channel count, the default input and output, change listeners, how
 * object IDs behave as devices come and go, and the statuses of failed reads. The fixture's
 * helpers read properties in two steps, asking for the size and then for the data at that size.
 * Tests only check what the helpers return. TearDown puts the server back to a running state with
 * audrel_mic as the default source.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "E2eSupport.h"
#include "capturing/AudioDeviceManager.h"
#include "platform/Platform.h"

namespace audrel::e2e {
namespace {

namespace hal = platform::hal;

class PulseHardwareTest : public ::testing::Test {
protected:
    // Runs after every test, so a test that changes the default source (as the listener test does)
    // or leaves the server down does not affect the next one.
    void TearDown() override {
        AudioServer::start();
        AudioServer::pactl("set-default-source audrel_mic");
    }

    hal::AudioHardware& hardware = platform::hardware();

    // Reads the system object's device list. If the value is not a list of object IDs, it returns
    // an empty vector, so a failed read shows up as EXPECT failures and no devices rather than a
    // crash.
    std::vector<hal::ObjectID> devices() {
        std::uint32_t size = 0;
        EXPECT_EQ(hardware.propertyDataSize(hal::kSystemObject, {hal::selector::devices}, size), hal::status::noError);
        hal::PropertyValue value;
        EXPECT_EQ(hardware.propertyData(hal::kSystemObject, {hal::selector::devices}, size, value), hal::status::noError);
        auto* ids = std::get_if<std::vector<hal::ObjectID>>(&value);
        return ids ? *ids : std::vector<hal::ObjectID>{};
    }
    std::string text(hal::ObjectID id, std::uint32_t selector) {
        std::string out;
        EXPECT_EQ(hal::readString(hardware, id, {selector}, out), hal::status::noError);
        return out;
    }
    // Sums the channels of the input-scope stream configuration. Zero means the device has no
    // input side, which is how the tests tell sources from sinks (the speakers expect 0 below).
    std::uint32_t inputChannels(hal::ObjectID id) {
        std::uint32_t size = 0;
        const hal::PropertyAddress slay{hal::selector::streamConfiguration, hal::scope::input};
        EXPECT_EQ(hardware.propertyDataSize(id, slay, size), hal::status::noError);
        hal::PropertyValue value;
        EXPECT_EQ(hardware.propertyData(id, slay, size, value), hal::status::noError);
        auto* config = std::get_if<hal::StreamConfiguration>(&value);
        return config ? config->totalChannels() : 0;
    }
    hal::ObjectID defaultInput() {
        hal::ObjectID id = hal::kUnknownObject;
        EXPECT_EQ(hal::readObjectID(hardware, hal::kSystemObject, {hal::selector::defaultInputDevice}, id),
                  hal::status::noError);
        return id;
    }
    // Does a linear search by UID over a fresh device list and returns kUnknownObject when nothing
    // matches, so callers assert on that before using the ID.
    hal::ObjectID idOf(const std::string& uid) {
        for (auto id : devices())
            if (text(id, hal::selector::deviceUID) == uid) return id;
        return hal::kUnknownObject;
    }
};

// Only the two mic UIDs may appear, in this order: monitors of sinks must not be listed as inputs,
// and the comparison is order-sensitive.
TEST_F(PulseHardwareTest, InputDevicesAreBothVirtualMicsWithoutMonitorsAndTheDefaultIsTheFirstMic) {
    std::vector<std::string> inputs;
    for (auto id : devices())
        if (inputChannels(id) > 0) inputs.push_back(text(id, hal::selector::deviceUID));
    EXPECT_EQ(inputs, (std::vector<std::string>{"audrel_mic", "audrel_mic2"}));
    const auto mic = idOf("audrel_mic");
    EXPECT_EQ(defaultInput(), mic);
    EXPECT_EQ(text(mic, hal::selector::name), "Virtual Mic");
    EXPECT_EQ(inputChannels(mic), 1u);
}

TEST_F(PulseHardwareTest, InputDeviceListNamesBothVirtualMicsAndFlagsTheDefault) {
    using Device = AudioDeviceManager::AudioDevice;
    // Each entry is UID, name and default flag, and the whole list is compared in order, so only
    // audrel_mic may carry true.
    EXPECT_EQ(AudioDeviceManager().audioInputDevices(),
              (std::vector<Device>{{"audrel_mic", "Virtual Mic", true}, {"audrel_mic2", "Virtual Mic 2", false}}));
}

TEST_F(PulseHardwareTest, SinksAreOutputDevicesAndTheDefaultOutputIsTheVirtualSpeakers) {
    const auto speakers = idOf("audrel_speakers");
    ASSERT_NE(speakers, hal::kUnknownObject);
    EXPECT_EQ(text(speakers, hal::selector::name), "Virtual Speakers");
    EXPECT_EQ(inputChannels(speakers), 0u);
    hal::ObjectID id = hal::kUnknownObject;
    EXPECT_EQ(hal::readObjectID(hardware, hal::kSystemObject, {hal::selector::defaultOutputDevice}, id),
              hal::status::noError);
    EXPECT_EQ(id, speakers);
}

// The callback checks that it runs on the queue it was registered with and that the first changed
// address is the default-input selector. It then reads the new default from inside the callback.
TEST_F(PulseHardwareTest, DefaultInputListenerRunsOnItsQueueWhenTheServerDefaultChanges) {
    auto queue = platform::DispatchQueue::makeSerial("test.listener");
    Recorder<hal::ObjectID> seen;
    auto listener = std::make_shared<const hal::PropertyListener>([&](std::span<const hal::PropertyAddress> changed) {
        EXPECT_TRUE(queue->isCurrent());
        EXPECT_EQ(changed[0].selector, hal::selector::defaultInputDevice);
        seen.add(defaultInput());
    });
    const hal::PropertyAddress dIn{hal::selector::defaultInputDevice};
    ASSERT_EQ(hardware.addPropertyListener(hal::kSystemObject, dIn, *queue, listener), hal::status::noError);
    AudioServer::pactl("set-default-source audrel_mic2");
    EXPECT_TRUE(seen.waitForCount(1));
    EXPECT_EQ(seen.values().front(), idOf("audrel_mic2"));
    EXPECT_EQ(hardware.removePropertyListener(hal::kSystemObject, dIn, *queue, listener), hal::status::noError);
    // Removing the same listener a second time must return illegalOperation, which proves the
    // first removal took it out.
    EXPECT_EQ(hardware.removePropertyListener(hal::kSystemObject, dIn, *queue, listener),
              hal::status::illegalOperation);
}

// The listener records the device count after each change, so each wait knows a load or unload has
// been seen. Reloading the same source name must give back the first ID, and a different name must
// get a new one.
TEST_F(PulseHardwareTest, DeviceIdentifiersStayWithTheirDeviceAcrossRemovalAndAreNeverReused) {
    auto queue = platform::DispatchQueue::makeSerial("test.listener");
    Recorder<std::size_t> lists;
    auto listener = std::make_shared<const hal::PropertyListener>(
        [&](std::span<const hal::PropertyAddress>) { lists.add(devices().size()); });
    const hal::PropertyAddress devs{hal::selector::devices};
    ASSERT_EQ(hardware.addPropertyListener(hal::kSystemObject, devs, *queue, listener), hal::status::noError);
    const auto before = devices().size();
    const std::string args =
        "module-remap-source source_name=audrel_tmp_mic master=audrel_mic_feed.monitor channels=1 channel_map=mono";
    auto module = AudioServer::loadModule(args);
    // Only the first wait guards against an empty list; the later ones use back() because the list
    // already has entries by then.
    ASSERT_TRUE(lists.waitUntil([&](auto& l) { return !l.empty() && l.back() == before + 1; }));
    const auto first = idOf("audrel_tmp_mic");
    ASSERT_NE(first, hal::kUnknownObject);
    AudioServer::unloadModule(module);
    ASSERT_TRUE(lists.waitUntil([&](auto& l) { return l.back() == before; }));
    std::string ignored;
    // After the unload, the old ID must answer badObject rather than reach any other device.
    EXPECT_EQ(hal::readString(hardware, first, {hal::selector::name}, ignored), hal::status::badObject);
    module = AudioServer::loadModule(args);
    ASSERT_TRUE(lists.waitUntil([&](auto& l) { return l.back() == before + 1; }));
    EXPECT_EQ(idOf("audrel_tmp_mic"), first);
    AudioServer::unloadModule(module);
    module = AudioServer::loadModule(
        "module-remap-source source_name=audrel_other_mic master=audrel_mic_feed.monitor channels=1 channel_map=mono");
    ASSERT_TRUE(lists.waitUntil([&](auto& l) { return l.back() == before + 1; }));
    const auto other = idOf("audrel_other_mic");
    EXPECT_NE(other, hal::kUnknownObject);
    EXPECT_NE(other, first);
    AudioServer::unloadModule(module);
    EXPECT_EQ(hardware.removePropertyListener(hal::kSystemObject, devs, *queue, listener), hal::status::noError);
}

// 99999 is taken as an ID no device has. The system object has no name property. A size of 2 is
// too small for an object ID, so the read must report badPropertySize.
TEST_F(PulseHardwareTest, ReadsOfUnknownObjectsAndPropertiesFail) {
    std::string out;
    EXPECT_EQ(hal::readString(hardware, 99999, {hal::selector::name}, out), hal::status::badObject);
    EXPECT_EQ(hal::readString(hardware, hal::kSystemObject, {hal::selector::name}, out), hal::status::unknownProperty);
    std::uint32_t small = 2;
    hal::PropertyValue value;
    EXPECT_EQ(hardware.propertyData(hal::kSystemObject, {hal::selector::defaultInputDevice}, small, value),
              hal::status::badPropertySize);
}

}  // namespace
}  // namespace audrel::e2e
