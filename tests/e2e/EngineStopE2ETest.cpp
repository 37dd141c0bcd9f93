// The engine on the real server: a stop closes the microphone's record stream, also when it comes
// right after a start that is still on its way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <memory>

#include "../sonvar/TestSystemSources.h"
#include "E2eSupport.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/Executor.h"
#include "sonvar/Sonvar.h"

namespace audrel::e2e {
namespace {

// The record streams (source outputs) this process holds open on the server.
std::size_t ourRecordStreams() {
    const std::string list = AudioServer::pactl("list source-outputs");
    const std::string ours = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    std::size_t count = 0;
    for (auto at = list.find(ours); at != std::string::npos; at = list.find(ours, at + ours.size())) ++count;
    return count;
}

class EngineStopE2ETest : public ::testing::Test {
protected:
    void TearDown() override {
        stopAndSettle();
        AudioServer::start();
    }

    bool stopAndSettle() {
        auto stopped = std::make_shared<std::promise<void>>();
        engine->stopCapture([stopped](bool) { stopped->set_value(); });
        const bool answered = stopped->get_future().wait_for(kTimeout) == std::future_status::ready;
        // Everything already on its way (start tasks, start callbacks) runs out before the checks.
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(platform::Executor::shared().waitUntilIdle(kTimeout));
            platform::DispatchQueue::main().sync([] {});
        }
        return answered;
    }

    // Waits until the server has let go of every record stream of ours.
    static bool noRecordStreamLeft() {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (ourRecordStreams() != 0)
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    }

    void expectStoppedAndIdle(int trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        EXPECT_FALSE(engine->audioCaptureSources().front()->isRunning());
        EXPECT_TRUE(noRecordStreamLeft());
        const auto state = engine->state();
        EXPECT_EQ(state.microphoneCaptureState.status, AudioCaptureStateType::idle);
        EXPECT_EQ(state.systemAudioCaptureState.status, AudioCaptureStateType::idle);
        EXPECT_FALSE(tap->isRunning());
    }

    std::shared_ptr<Sonvar> engine = Sonvar::makeForTesting();
    std::shared_ptr<testing::TapSource> tap = std::make_shared<testing::TapSource>();
};

TEST_F(EngineStopE2ETest, AStopRightAfterAStartLeavesNoRecordStreamOpen) {
    for (int trial = 0; trial < 5; ++trial) {
        engine->startCapture(tap, nullptr);
        ASSERT_TRUE(stopAndSettle());
        expectStoppedAndIdle(trial);
        if (HasFailure()) break;
    }
}

TEST_F(EngineStopE2ETest, AStopOfRunningCaptureClosesTheRecordStreamAndAnswersTrue) {
    auto answered = std::make_shared<std::promise<bool>>();
    engine->startCapture(tap, [answered](bool running) { answered->set_value(running); });
    auto completion = answered->get_future();
    ASSERT_EQ(completion.wait_for(kTimeout), std::future_status::ready);  // the server's silence is a block too
    EXPECT_TRUE(completion.get());
    EXPECT_EQ(ourRecordStreams(), 1u);

    auto stopped = std::make_shared<std::promise<bool>>();
    engine->stopCapture([stopped](bool result) { stopped->set_value(result); });
    auto stop = stopped->get_future();
    ASSERT_EQ(stop.wait_for(kTimeout), std::future_status::ready);
    EXPECT_TRUE(stop.get());
    ASSERT_TRUE(stopAndSettle());
    expectStoppedAndIdle(0);
}

}  // namespace
}  // namespace audrel::e2e
