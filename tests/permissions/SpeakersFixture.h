#pragma once

#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "platform/sim/SimMachine.h"

// A simulated machine with one output device, "speakers-uid", which is also the system output.
class SpeakersFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m = &audrel::platform::sim::useSimulatedMachine();
        m->reset();
        speakers = connectSpeakers();
    }
    void TearDown() override { m->reset(); }

    audrel::platform::hal::ObjectID connectSpeakers() {
        return m->connect(audrel::platform::sim::SimDevice{"speakers-uid", "Speakers", {}, {2}, true, false});
    }

    audrel::platform::sim::SimMachine* m = nullptr;
    audrel::platform::hal::ObjectID speakers = audrel::platform::hal::kUnknownObject;
};
