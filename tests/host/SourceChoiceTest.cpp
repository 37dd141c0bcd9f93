/*
 * Checks which system-audio source each capture method gives, with and without process taps. In
 * kChoices, method 0 gives a CoreAudioTapCapture only where taps are available. Every other case,
 * unknown and negative methods included, gives an SCKAudioCapture. The first test calls
 * makeSystemAudioCapture directly. The second goes through the facade's startCapture and counts
 * the sources the engine lists. TearDown makes taps available again for the tests that follow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <typeinfo>

#include "audrel/MacSonvar.h"
#include "capturing/system_audio/CoreAudioTapCapture.h"
#include "capturing/system_audio/SCKAudioCapture.h"
#include "host/SystemAudioSourceChoice.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimSystem.h"
#include "sonvar/Sonvar.h"

namespace audrel {
namespace {

struct Choice {
    std::int64_t method;
    bool processTaps;
    bool tapSource;  // else the screen-capture source
};

constexpr Choice kChoices[] = {
    {0, true, true},    {0, false, false}, {1, true, false}, {1, false, false},
    {7, true, false},   {-1, true, false}, {2, true, false},
};

class SourceChoice : public ::testing::Test {
protected:
    void SetUp() override { platform::sim::useSimulatedMachine(); }
    void TearDown() override { platform::sim::simSystem().setProcessTapsAvailable(true); }
};

TEST_F(SourceChoice, MethodZeroTakesProcessTapsWhereThePlatformOffersThemAndEverythingElseTheScreenStream) {
    for (const Choice c : kChoices) {
        platform::sim::simSystem().setProcessTapsAvailable(c.processTaps);
        const auto source = makeSystemAudioCapture(c.method);
        ASSERT_NE(source, nullptr);
        // Both casts are checked, so a source that is neither kind fails as well as one of the
        // wrong kind.
        EXPECT_EQ(std::dynamic_pointer_cast<CoreAudioTapCapture>(source) != nullptr, c.tapSource)
            << "method " << c.method << ", taps " << c.processTaps;
        EXPECT_EQ(std::dynamic_pointer_cast<SCKAudioCapture>(source) != nullptr, !c.tapSource)
            << "method " << c.method << ", taps " << c.processTaps;
    }
}

// The facade hands the chosen source to the engine, which lists it in place of one of the other kind.
TEST_F(SourceChoice, TheFacadesStartRequestListsTheChosenSourceWithTheEngine) {
    MacSonvar facade;
    for (const Choice c : kChoices) {
        platform::sim::simSystem().setProcessTapsAvailable(c.processTaps);
        // Each start in the loop must replace the engine's system-audio source, so exactly one
        // source of one of the two kinds is listed afterwards.
        facade.startCapture(c.method, nullptr);
        int taps = 0, streams = 0;
        for (const auto& source : Sonvar::instance().audioCaptureSources()) {
            // The comparison gives a bool, which adds 0 or 1 to the count.
            taps += dynamic_cast<const CoreAudioTapCapture*>(source.get()) != nullptr;
            streams += dynamic_cast<const SCKAudioCapture*>(source.get()) != nullptr;
        }
        EXPECT_EQ(taps, c.tapSource ? 1 : 0) << "method " << c.method << ", taps " << c.processTaps;
        EXPECT_EQ(streams, c.tapSource ? 0 : 1) << "method " << c.method << ", taps " << c.processTaps;
    }
}

}  // namespace
}  // namespace audrel
