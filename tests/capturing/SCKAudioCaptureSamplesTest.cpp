#include <atomic>
#include <future>

#include "ScreenCaptureSourceFixture.h"

namespace sck_test {
namespace {

namespace screen = platform::screen;

TEST_F(ScreenCaptureSourceTest, SevenHundredSamplesMakeOneBlockAndTheRestLeadsTheNext) {
    make().startCapturing();
    ASSERT_EQ(pushAudio(ramp(700, 1)), 1u);
    ASSERT_TRUE(blocks.waitForCount(1));
    ASSERT_EQ(pushAudio(ramp(324, 701)), 1u);
    ASSERT_TRUE(blocks.waitForCount(2));
    const auto got = blocks.values();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], ramp(512, 1));
    EXPECT_EQ(got[1], ramp(512, 513));  // 188 held back, then the 324 new ones
    EXPECT_TRUE(events.values().empty());
}

TEST_F(ScreenCaptureSourceTest, BlocksArriveOnTheGlobalQueueWithSixteenBitAudioScaled) {
    make().startCapturing();
    Recorder<bool> onGlobal;
    auto watch = source->audioBufferStream().sink([&](const SampleBlock&) {
        onGlobal.add(DispatchQueue::current() == &DispatchQueue::global());
    });
    std::vector<std::int16_t> samples(512, 16384);
    ASSERT_EQ(screen->pushSamples<std::int16_t>(samples), 1u);
    ASSERT_TRUE(blocks.waitForCount(1));
    ASSERT_TRUE(onGlobal.waitForCount(1));
    EXPECT_TRUE(onGlobal.values().front());
    EXPECT_FLOAT_EQ(blocks.values().front().front(), 16384.0f / 32767.0f);
}

TEST_F(ScreenCaptureSourceTest, ScreenSamplesAreIgnoredAndLeaveTheDescriptionFlagAlone) {
    make().startCapturing();
    ASSERT_EQ(screen->pushScreenFrame(), 1u);
    ASSERT_EQ(screen->pushScreenFrame(), 1u);
    // The audio buffer after them is still the first to be described.
    ASSERT_EQ(pushAudio(ramp(512)), 1u);
    ASSERT_TRUE(blocks.waitForCount(1));
    ASSERT_TRUE(descriptions.waitForCount(1));
    ASSERT_EQ(pushAudio(ramp(512)), 1u);
    ASSERT_TRUE(blocks.waitForCount(2));
    EXPECT_EQ(descriptions.size(), 1u);
    EXPECT_EQ(blocks.size(), 2u);
    EXPECT_EQ(messages(), kPreparation);
    EXPECT_TRUE(reportMessages().empty());
}

TEST_F(ScreenCaptureSourceTest, SamplesBeforeTheStartCompletedAreLoggedAndDropped) {
    screen->holdCompletions(sim::ScreenStep::start, true);
    make();
    auto starting = std::async(std::launch::async, [&] { source->startCapturing(); });
    ASSERT_TRUE(screen->waitForHeld(sim::ScreenStep::start, 1));
    ASSERT_EQ(pushAudio({0.5f, -0.25f, 1.0f}), 1u);
    ASSERT_TRUE(waitForLine("System audio capture is not running"));
    const auto last = lines().back();
    EXPECT_EQ(last.level, "Warning");
    EXPECT_EQ(last.message, "System audio capture is not running, but it's trying to stream this data: [0.5, -0.25, 1.0]");
    // The description flag is read before the running flag: the dropped buffer was described.
    EXPECT_TRUE(descriptions.waitForCount(1));

    ASSERT_TRUE(screen->completeNext(sim::ScreenStep::start));
    starting.get();
    ASSERT_TRUE(source->isRunning());
    // The dropped samples did not enter the chunker: the first block is made of later samples only.
    ASSERT_EQ(pushAudio(ramp(512, 10)), 1u);
    ASSERT_TRUE(blocks.waitForCount(1));
    EXPECT_EQ(blocks.values().front(), ramp(512, 10));
    EXPECT_EQ(descriptions.size(), 1u);
}

// Sample buffers the PCM helpers refuse become one crash report each; the flag is cleared all the same.
struct BadBuffer {
    const char* name;
    std::function<media::SampleBuffer()> make;
    std::string reportPrefix;
    bool wholeMessage;
};

const BadBuffer kBadBuffers[] = {
    {"NoFormatDescription",
     [] { return media::SampleBuffer(std::nullopt, 4, {std::vector<std::byte>(16)}); },
     "No sample buffer format description. Aborted PCM buffer creation.", true},
    {"NoChannelData",
     [] {
         const std::vector<double> samples = {0.5, 0.25};
         return media::SampleBuffer::fromSamples<double>(samples);
     },
     "Buffer has no audio samples:     Buffer info:\n", false},
};

class BadBufferTest : public ScreenCaptureSourceTest, public ::testing::WithParamInterface<BadBuffer> {};

TEST_P(BadBufferTest, IsReportedOnceAndPublishesNothing) {
    const auto& row = GetParam();
    make().startCapturing();
    (void)ReportingClient::shared().takeReports();
    ASSERT_EQ(screen->pushAudio(row.make()), 1u);
    ASSERT_TRUE(ReportingClient::shared().waitForReports(1, std::chrono::seconds(5)));
    const auto reports = reportMessages();
    ASSERT_EQ(reports.size(), 1u);
    if (row.wholeMessage)
        EXPECT_EQ(reports.front(), row.reportPrefix);
    else
        EXPECT_TRUE(reports.front().starts_with(row.reportPrefix)) << reports.front();
    // The flag was cleared: the next good buffer is not described.
    const auto described = descriptions.size();
    ASSERT_EQ(pushAudio(ramp(512)), 1u);
    ASSERT_TRUE(blocks.waitForCount(1));
    EXPECT_EQ(descriptions.size(), described);
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_EQ(messages(), kPreparation);
}

INSTANTIATE_TEST_SUITE_P(EveryCase, BadBufferTest, ::testing::ValuesIn(kBadBuffers),
                         [](const auto& info) { return std::string(info.param.name); });

// Blocks handed over while a stop is under way either arrive before stopCapturing returns or never.
TEST_F(ScreenCaptureSourceTest, NoBlockArrivesAfterAStopReturned) {
    make();
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    auto watch = source->audioBufferStream().sink([&](const SampleBlock&) {
        if (stopped.load()) ++late;
    });
    for (int trial = 0; trial < 30; ++trial) {
        stopped = false;
        source->startCapturing();
        std::atomic<bool> pushing{true};
        auto pusher = std::async(std::launch::async, [&] {
            while (pushing.load()) pushAudio(ramp(512));
        });
        ASSERT_TRUE(blocks.waitForCount(static_cast<std::size_t>(trial) + 1));
        source->stopCapturing();
        stopped = true;
        pushing = false;
        pusher.get();
    }
    // Later starts and stops gave any straggler time to show itself.
    EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace sck_test
