// The permissions tool's system-audio request against the real server: what it creates belongs to its
// connection, so nothing of it is left once the program has exited.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "E2eSupport.h"
#include "ProgramRun.h"
#include "SystemAudioPrompt.h"
#include "platform/Platform.h"
#include "platform/core/DispatchQueue.h"

using namespace audrel::platform;
using audrel::e2e::AudioServer;

namespace {

// Every module, device, stream and client of the server, except the pactl that asks.
std::string serverObjects() {
    std::string objects;
    for (const char* kind : {"modules", "sinks", "sources", "source-outputs", "sink-inputs", "clients"}) {
        std::istringstream lines(AudioServer::pactl(std::string("list short ") + kind));
        for (std::string line; std::getline(lines, line);)
            if (!line.ends_with("\tpactl")) objects += std::string(kind) + ": " + line + "\n";
    }
    return objects;
}

// The server drops a client's objects when it notices the closed connection, which may come after
// the program's exit: wait for it, within a generous bound.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
}

// Notes the tap and aggregate device that the request creates, so the test can take them away.
class CreationNotingHardware final : public hal::AudioHardware {
public:
    explicit CreationNotingHardware(hal::AudioHardware& inner) : inner_(inner) {}
    hal::Status propertyDataSize(hal::ObjectID object, const hal::PropertyAddress& address,
                                 std::uint32_t& size) const override {
        return inner_.propertyDataSize(object, address, size);
    }
    hal::Status propertyData(hal::ObjectID object, const hal::PropertyAddress& address, std::uint32_t& size,
                             hal::PropertyValue& value) const override {
        return inner_.propertyData(object, address, size, value);
    }
    hal::Status addPropertyListener(hal::ObjectID object, const hal::PropertyAddress& address, DispatchQueue& queue,
                                    hal::PropertyListenerRef listener) override {
        return inner_.addPropertyListener(object, address, queue, std::move(listener));
    }
    hal::Status removePropertyListener(hal::ObjectID object, const hal::PropertyAddress& address, DispatchQueue& queue,
                                       const hal::PropertyListenerRef& listener) override {
        return inner_.removePropertyListener(object, address, queue, listener);
    }
    hal::Status createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap) override {
        const auto status = inner_.createProcessTap(description, outTap);
        if (status == hal::status::noError) tap = outTap;
        return status;
    }
    hal::Status createAggregateDevice(const hal::AggregateDeviceDescription& description,
                                      hal::ObjectID& outDevice) override {
        const auto status = inner_.createAggregateDevice(description, outDevice);
        if (status == hal::status::noError) aggregate = outDevice;
        return status;
    }
    hal::Status createIOProcID(hal::ObjectID device, DispatchQueue& queue, hal::IOBlock block,
                               hal::IOProcID& outProc) override {
        return inner_.createIOProcID(device, queue, std::move(block), outProc);
    }
    hal::Status destroyIOProcID(hal::ObjectID device, hal::IOProcID proc) override {
        return inner_.destroyIOProcID(device, proc);
    }

    std::optional<hal::ObjectID> tap;
    std::optional<hal::ObjectID> aggregate;

private:
    hal::AudioHardware& inner_;
};

TEST(PermissionsToolE2E, TheSystemAudioRequestLeavesNothingOnTheServerOnceTheProgramHasExited) {
    const std::string before = serverObjects();

    const ProgramRun run = runProgram(NUVRA_PERMISSIONS, {"system_audio", "request"}, {{"AUDREL_PLATFORM", "pulse"}});

    EXPECT_EQ(run.out, "authorized\nRequesting system audio capture permissions\n") << run.err;
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    std::string after;
    EXPECT_TRUE(waitFor([&] { return (after = serverObjects()) == before; })) << "before:\n" << before << "after:\n" << after;
}

TEST(PermissionsToolE2E, TheSystemAudioRequestMakesATapAndAnAggregateDeviceThatItsProcessHolds) {
    hal::ObjectID probe = hal::kUnknownObject;
    if (hardware().createProcessTap(hal::TapDescription{}, probe) == hal::status::illegalOperation)
        GTEST_SKIP() << "the server backend has no process taps";

    CreationNotingHardware noting(hardware());
    DispatchQueue::main().sync([&] { audrel::permissions::triggerSystemAudioPrompt(noting); });

    // Both are there after the request, in this process's hardware layer.
    ASSERT_TRUE(noting.tap.has_value());
    ASSERT_TRUE(noting.aggregate.has_value());
    std::string name;
    EXPECT_EQ(hal::readString(hardware(), *noting.aggregate, {hal::selector::name}, name), hal::status::noError);
    EXPECT_TRUE(name.starts_with("GlobalTap-")) << name;
    // This process lives on after the request, so it takes away what the request left.
    EXPECT_EQ(hardware().destroyAggregateDevice(*noting.aggregate), hal::status::noError);
    EXPECT_EQ(hardware().destroyProcessTap(*noting.tap), hal::status::noError);
}

}  // namespace
