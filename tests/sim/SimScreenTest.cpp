/*
 * Exercises the simulated screen-capture backend: content queries, refusal of screen-capture
 * access, output and start/stop rules, delivery order, held completions, and streams that stop on
 * their own. Before each test the fixture resets the simulated machine and makes a 1920×1080
 * stream that captures mono audio. RecordingOutput records what each delivery carried, and await
 * turns a completion callback into a blocking result. The simulated screen pushes samples and
 * frames into running streams and reports how many streams took them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "Recorder.h"
#include "platform/sim/SimEnvironment.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimScreen.h"
#include "platform/sim/SimSystem.h"

namespace {

using namespace audrel::platform;
using screen::StreamOutputType;

// One delivery: its type, the first PCM sample (0 when there is no format or the buffer is empty),
// and whether another call was already inside the output when it began.
struct Delivery {
    StreamOutputType type;
    float first = 0;
    bool overlapped = false;
};

// Records every sample it is handed and notices two calls running at once.
class RecordingOutput final : public screen::StreamOutput {
public:
    void didOutputSampleBuffer(screen::Stream&, const media::SampleBuffer& sample, StreamOutputType type) override {
        // exchange returns the previous flag, so true means another call had set busy_ and had not
        // yet cleared it.
        const bool overlapped = busy_.exchange(true);
        float first = 0;
        if (sample.formatDescription() && sample.numSamples() > 0) {
            media::AudioBufferList list;
            // One buffer of one float's size pointing at `first`, so copying samples 0 to 1 writes
            // only the first sample; if the copy fails, `first` stays 0.
            list.buffers.push_back({1, sizeof first, &first});
            (void)sample.copyPCMData(0, 1, list);
        }
        std::this_thread::yield();  // widens the window in which a second call would overlap
        // Cleared before the add, so the overlap window covers only the copy and the yield.
        busy_.store(false);
        deliveries.add({type, first, overlapped});
    }
    Recorder<Delivery> deliveries;

private:
    std::atomic<bool> busy_{false};
};

// Blocks the caller until the completion runs; a second call of the completion would make
// set_value throw std::future_error.
std::optional<PlatformError> await(const std::function<void(screen::Completion)>& call) {
    std::promise<std::optional<PlatformError>> done;
    call([&](std::optional<PlatformError> error) { done.set_value(std::move(error)); });
    return done.get_future().get();
}

class SimScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears devices, streams and settings left by an earlier test before the stream is made.
        sim::useSimulatedMachine().reset();
        stream = sim::simScreen().makeStream({{1, 1920, 1080}, {}}, audioConfiguration(), {});
    }
    void TearDown() override { sim::machine().reset(); }

    // One channel, so each float pushed is one sample and its value comes back as `first`.
    static screen::StreamConfiguration audioConfiguration() {
        screen::StreamConfiguration c;
        c.capturesAudio = true;
        c.channelCount = 1;
        return c;
    }

    sim::SimScreen& screen() { return sim::simScreen(); }
    std::shared_ptr<screen::Stream> stream;
    std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();
};

TEST_F(SimScreenTest, ContentQueryAnswersWithTheDisplaysAndApplicationsTheTestSet) {
    screen().setApplications({{"com.example.a", "A", 3}});
    std::promise<std::shared_ptr<const screen::ShareableContent>> done;
    // Compared below to show the completion ran on another thread than the caller.
    const auto caller = std::this_thread::get_id();
    std::thread::id completedOn;
    screen().getShareableContent(true, false, [&](auto content, auto error) {
        completedOn = std::this_thread::get_id();
        EXPECT_FALSE(error);
        done.set_value(content);
    });
    const auto content = done.get_future().get();
    ASSERT_TRUE(content);
    EXPECT_NE(completedOn, caller);
    EXPECT_EQ(content->displays, (std::vector<screen::Display>{{1, 1920, 1080}}));
    EXPECT_EQ(content->applications, (std::vector<screen::RunningApplication>{{"com.example.a", "A", 3}}));
    // The screen remembers the two flags of the last query.
    EXPECT_EQ(screen().lastContentQueryFlags(), std::make_pair(true, false));
}

TEST_F(SimScreenTest, WhileTheUserRefusesScreenCaptureTheContentQueryFailsAsDeclined) {
    const auto query = [&] {
        std::promise<std::pair<std::shared_ptr<const screen::ShareableContent>, std::optional<PlatformError>>> done;
        screen().getShareableContent(true, true, [&](auto content, auto error) { done.set_value({content, error}); });
        return done.get_future().get();
    };
    // The environment lookup answers only AUDREL_SIM_SCREEN, with "denied", and nullptr for every
    // other name.
    sim::applyEnvironment(sim::machine(), sim::simSystem(), [](const char* name) -> const char* {
        return std::string_view(name) == "AUDREL_SIM_SCREEN" ? "denied" : nullptr;
    });
    const auto [refused, error] = query();
    EXPECT_FALSE(refused);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), screen::kStreamErrorDomain);
    EXPECT_EQ(error->code(), screen::streamErrorCode::userDeclined);

    // Granting access again lets the same query succeed with no error.
    sim::simSystem().setScreenCaptureAccess(true);
    const auto [content, none] = query();
    EXPECT_TRUE(content);
    EXPECT_FALSE(none);
}

TEST_F(SimScreenTest, OneOutputPerTypeAndStartStopStateErrors) {
    // The first audio output is accepted; a second one for the same type fails with
    // invalidParameter.
    EXPECT_FALSE(stream->addStreamOutput(output, StreamOutputType::audio, DispatchQueue::global()));
    const auto second = stream->addStreamOutput(output, StreamOutputType::audio, DispatchQueue::global());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code(), screen::streamErrorCode::invalidParameter);

    // Stopping a stream that never started fails with attemptToStopStreamState; a second start
    // fails with attemptToStartStreamState.
    const auto idleStop = await([&](auto c) { stream->stopCapture(std::move(c)); });
    ASSERT_TRUE(idleStop);
    EXPECT_EQ(idleStop->code(), screen::streamErrorCode::attemptToStopStreamState);
    EXPECT_FALSE(await([&](auto c) { stream->startCapture(std::move(c)); }));
    const auto twice = await([&](auto c) { stream->startCapture(std::move(c)); });
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->code(), screen::streamErrorCode::attemptToStartStreamState);
    EXPECT_FALSE(await([&](auto c) { stream->stopCapture(std::move(c)); }));
}

// On a concurrent queue the samples still come one at a time and in the order they were captured.
TEST_F(SimScreenTest, SamplesOfAStreamArriveOneAtATimeInOrder) {
    ASSERT_FALSE(stream->addStreamOutput(output, StreamOutputType::audio, DispatchQueue::global()));
    ASSERT_FALSE(stream->addStreamOutput(output, StreamOutputType::screen, DispatchQueue::global()));
    ASSERT_FALSE(await([&](auto c) { stream->startCapture(std::move(c)); }));
    // A frame goes out at i = 0, 50, …, 250: 6 frames, so 300 + 300 / 50 = 306 deliveries are
    // awaited.
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i) {
        const std::vector<float> one = {static_cast<float>(i)};
        ASSERT_EQ(screen().pushSamples<float>(one), 1u);
        if (i % 50 == 0) {
            ASSERT_EQ(screen().pushScreenFrame(), 1u);
        }
    }
    ASSERT_TRUE(output->deliveries.waitForCount(kCount + kCount / 50));
    float expected = 0;
    for (const auto& d : output->deliveries.values()) {
        EXPECT_FALSE(d.overlapped);
        if (d.type == StreamOutputType::audio) {
            // Audio deliveries must carry 0, 1, …, 299 in order; screen frames carry no sample and
            // are skipped.
            EXPECT_EQ(d.first, expected++);
        }
    }
}

TEST_F(SimScreenTest, HeldCompletionsWaitForTheTestAndResetFailsThem) {
    ASSERT_FALSE(stream->addStreamOutput(output, StreamOutputType::audio, DispatchQueue::global()));
    // From here, start completions wait until the test releases them with completeNext.
    screen().holdCompletions(sim::ScreenStep::start, true);
    std::promise<std::optional<PlatformError>> first;
    std::promise<std::optional<PlatformError>> second;
    stream->startCapture([&](auto error) { first.set_value(error); });
    ASSERT_TRUE(screen().waitForHeld(sim::ScreenStep::start, 1));
    // Delivery begins before the start completes.
    EXPECT_EQ(screen().pushSamples<float>(std::vector<float>{1.0f}), 1u);
    ASSERT_TRUE(screen().completeNext(sim::ScreenStep::start));
    EXPECT_FALSE(first.get_future().get());

    // The first held start was released, so waiting for one held start again refers to this
    // stream's.
    auto other = screen().makeStream({{1, 0, 0}, {}}, audioConfiguration(), {});
    other->startCapture([&](auto error) { second.set_value(error); });
    ASSERT_TRUE(screen().waitForHeld(sim::ScreenStep::start, 1));
    // Reset fails the held start with internalError, leaves no stream running and empties the hold
    // queue, so completeNext then finds nothing.
    screen().reset();
    const auto abandoned = second.get_future().get();
    ASSERT_TRUE(abandoned);
    EXPECT_EQ(abandoned->code(), screen::streamErrorCode::internalError);
    EXPECT_EQ(screen().runningStreamCount(), 0u);
    EXPECT_FALSE(screen().completeNext(sim::ScreenStep::start));
}

TEST_F(SimScreenTest, AfterAStopCompletesNothingIsDelivered) {
    ASSERT_FALSE(stream->addStreamOutput(output, StreamOutputType::audio, DispatchQueue::global()));
    ASSERT_FALSE(await([&](auto c) { stream->startCapture(std::move(c)); }));
    for (int i = 0; i < 50; ++i) screen().pushSamples<float>(std::vector<float>{static_cast<float>(i)});
    ASSERT_FALSE(await([&](auto c) { stream->stopCapture(std::move(c)); }));
    // Taken after the stop completed; the push below returns 0 because no stream is running.
    const auto seen = output->deliveries.size();
    EXPECT_EQ(screen().pushSamples<float>(std::vector<float>{99.0f}), 0u);
    // A fresh stream's sample arrives; nothing of the stopped one came in between.
    auto next = screen().makeStream({{1, 0, 0}, {}}, audioConfiguration(), {});
    auto marker = std::make_shared<RecordingOutput>();
    ASSERT_FALSE(next->addStreamOutput(marker, StreamOutputType::audio, DispatchQueue::global()));
    ASSERT_FALSE(await([&](auto c) { next->startCapture(std::move(c)); }));
    ASSERT_EQ(screen().pushSamples<float>(std::vector<float>{7.0f}), 1u);
    // The fresh stream's delivery shows the queue has passed that point, and the stopped output's
    // count must not have grown.
    ASSERT_TRUE(marker->deliveries.waitForCount(1));
    EXPECT_EQ(output->deliveries.size(), seen);
}

TEST_F(SimScreenTest, StreamStoppingOnItsOwnTellsItsDelegate) {
    struct Delegate final : screen::StreamDelegate {
        void didStopWithError(screen::Stream&, const PlatformError& error) override { codes.add(error.code()); }
        Recorder<std::int64_t> codes;
    };
    auto delegate = std::make_shared<Delegate>();
    auto own = screen().makeStream({{1, 0, 0}, {}}, audioConfiguration(), delegate);
    ASSERT_FALSE(own->addStreamOutput(output, StreamOutputType::audio, DispatchQueue::global()));
    ASSERT_FALSE(await([&](auto c) { own->startCapture(std::move(c)); }));
    // Simulates the system ending every running stream with noCaptureSource; afterwards pushes
    // reach no stream.
    screen().stopStreamsOnTheirOwn(screen::makeStreamError(screen::streamErrorCode::noCaptureSource, "Gone."));
    ASSERT_TRUE(delegate->codes.waitForCount(1));
    EXPECT_EQ(delegate->codes.values().front(), screen::streamErrorCode::noCaptureSource);
    EXPECT_EQ(screen().pushSamples<float>(std::vector<float>{1.0f}), 0u);
}

}  // namespace
