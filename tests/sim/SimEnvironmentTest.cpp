/*
 * Checks that sim::applyEnvironment reads the AUDREL_SIM_* variables through a lookup function and
 * sets the simulated machine's microphone authorization, its automatic answer to access requests,
 * screen-capture access and its answer, and process-tap availability. Each test takes the
 * simulated machine in SetUp and resets it before and after, so state never carries between tests.
 * apply answers lookups from a map instead of the process environment. Request callbacks may
 * arrive on another thread, so they are caught with a promise and waited for with a timeout. The
 * tests also pin how empty and refused values behave, including the exact error text.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/Platform.h"
#include "platform/sim/SimEnvironment.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimSystem.h"

using namespace audrel::platform;
using capture::AuthorizationStatus;

namespace {

class SimEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m = &sim::useSimulatedMachine();
        m->reset();
    }
    void TearDown() override { m->reset(); }

    // The map is captured by value, so the lambda owns the strings whose c_str pointers it hands
    // out. A name missing from the map yields nullptr, which applyEnvironment reads as unset.
    void apply(std::map<std::string, std::string> variables) {
        sim::applyEnvironment(*m, sim::simSystem(), [variables](const char* name) -> const char* {
            auto it = variables.find(name);
            return it == variables.end() ? nullptr : it->second.c_str();
        });
    }
    // The granted flag of one microphone request, waited for.
    bool request() {
        // The promise is shared with the callback, so it stays alive even if the callback runs
        // after this frame has returned.
        auto answered = std::make_shared<std::promise<bool>>();
        auto answer = answered->get_future();
        captureSystem().requestAccess([answered](bool granted) { answered->set_value(granted); });
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        return answer.get();
    }

    sim::SimMachine* m = nullptr;
};

TEST_F(SimEnvironmentTest, EachMicrophoneStateNameSetsThatState) {
    const std::pair<const char*, AuthorizationStatus> cases[] = {
        {"notDetermined", AuthorizationStatus::notDetermined},
        {"restricted", AuthorizationStatus::restricted},
        {"denied", AuthorizationStatus::denied},
        {"authorized", AuthorizationStatus::authorized},
    };
    for (const auto& [name, status] : cases) {
        // The machine is not reset between cases, so each state name must overwrite whatever the
        // previous case set.
        apply({{"AUDREL_SIM_MICROPHONE", name}});
        EXPECT_EQ(captureSystem().authorizationStatus(), status) << name;
    }
}

TEST_F(SimEnvironmentTest, AnAnswerInTheEnvironmentAnswersARequestMadeWhileNotDetermined) {
    for (const auto& [answer, granted] : {std::pair{"grant", true}, std::pair{"deny", false}}) {
        // A reset is needed between answers: the grant pass leaves the status authorized, and an
        // answer only acts on a request made while notDetermined.
        m->reset();
        apply({{"AUDREL_SIM_MICROPHONE", "notDetermined"}, {"AUDREL_SIM_MICROPHONE_ANSWER", answer}});
        EXPECT_EQ(request(), granted) << answer;
        EXPECT_EQ(captureSystem().authorizationStatus(),
                  granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied);
        // The answer from the environment settles the request at once instead of leaving it
        // queued.
        EXPECT_EQ(m->pendingAccessRequests(), 0u);
    }
}

TEST_F(SimEnvironmentTest, WithoutAnAnswerARequestWaitsForTheTest) {
    apply({{"AUDREL_SIM_MICROPHONE", "notDetermined"}});
    auto answered = std::make_shared<std::promise<bool>>();
    auto answer = answered->get_future();
    captureSystem().requestAccess([answered](bool granted) { answered->set_value(granted); });
    // With no answer variable, the request stays queued until answerAccessRequest runs its
    // callback with the given flag.
    EXPECT_EQ(m->pendingAccessRequests(), 1u);
    m->answerAccessRequest(true);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
}

TEST_F(SimEnvironmentTest, AnAnswerLeavesADecidedStateAlone) {
    apply({{"AUDREL_SIM_MICROPHONE", "restricted"}, {"AUDREL_SIM_MICROPHONE_ANSWER", "grant"}});
    EXPECT_FALSE(request());
    EXPECT_EQ(captureSystem().authorizationStatus(), AuthorizationStatus::restricted);
}

TEST_F(SimEnvironmentTest, ScreenAccessItsAnswerAndTheTapCapabilityFollowTheEnvironment) {
    apply({{"AUDREL_SIM_SCREEN", "denied"}, {"AUDREL_SIM_SCREEN_ANSWER", "deny"}, {"AUDREL_SIM_PROCESS_TAPS", "0"}});
    EXPECT_FALSE(systemServices().screenCaptureAccessPreflight());
    EXPECT_FALSE(systemServices().requestScreenCaptureAccess());
    EXPECT_FALSE(systemServices().processTapsAvailable());

    // AUDREL_SIM_SCREEN is left out this time, so the denied state stays. Preflight is false until
    // a request is answered by grant, and true afterwards.
    apply({{"AUDREL_SIM_SCREEN_ANSWER", "grant"}, {"AUDREL_SIM_PROCESS_TAPS", "1"}});
    EXPECT_FALSE(systemServices().screenCaptureAccessPreflight());
    EXPECT_TRUE(systemServices().requestScreenCaptureAccess());
    EXPECT_TRUE(systemServices().screenCaptureAccessPreflight());
    EXPECT_TRUE(systemServices().processTapsAvailable());
}

TEST_F(SimEnvironmentTest, UnsetOrEmptyVariablesChangeNothing) {
    m->setAuthorizationStatus(AuthorizationStatus::denied);
    sim::simSystem().setProcessTapsAvailable(false);
    // An empty value counts as unset. Screen preflight still reads true, which is its state after
    // reset.
    apply({{"AUDREL_SIM_MICROPHONE", ""}});
    EXPECT_EQ(captureSystem().authorizationStatus(), AuthorizationStatus::denied);
    EXPECT_FALSE(systemServices().processTapsAvailable());
    EXPECT_TRUE(systemServices().screenCaptureAccessPreflight());
}

TEST_F(SimEnvironmentTest, AValueOutsideTheChoicesIsRefusedNamingVariableAndChoicesAndChangesNothing) {
    try {
        // The screen value is valid but the microphone value is not, and matching is
        // case-sensitive. Preflight still reads true afterwards, so a refused call applies none of
        // its variables.
        apply({{"AUDREL_SIM_SCREEN", "denied"}, {"AUDREL_SIM_MICROPHONE", "Authorized"}});
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "AUDREL_SIM_MICROPHONE is \"Authorized\"; use one of \"authorized\", \"denied\", "
                     "\"restricted\", \"notDetermined\"");
    }
    EXPECT_TRUE(systemServices().screenCaptureAccessPreflight());
    // For the tap flag, "yes" is refused, while "0" and "1" were accepted above.
    EXPECT_THROW(apply({{"AUDREL_SIM_PROCESS_TAPS", "yes"}}), std::runtime_error);
    EXPECT_THROW(apply({{"AUDREL_SIM_MICROPHONE_ANSWER", "allow"}}), std::runtime_error);
}

}  // namespace
