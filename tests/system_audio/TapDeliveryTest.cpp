/*
 * Checks how the process-tap capture source turns tap IO cycles into 512-sample float blocks at 48
 * kHz mono on its block stream. Each test starts capture on the fixture's simulated machine,
 * pushes cycles through pushFloats or pushTapSamples, and waits on the blocks recorder. Samples
 * from pushFloats rise by 1e-4 per index, so a block's first and last values show exactly which
 * input samples it holds. The cases cover cutting with carry-over, conversion of the tap's own
 * format, dropped cycles, empty cycles, cycles left over from an earlier run, long deliveries, and
 * the queue that blocks are sent on.
 */
#include <cmath>
#include <numbers>

#include "TapFixture.h"

namespace audrel::testing {
namespace {

namespace hal = platform::hal;
namespace media = platform::media;

using Delivery = TapFixture;

// The rows that expect warnings compare against this message twice, once for each spoiled cycle.
constexpr const char* kConvertFailure = "Failed to convert buffer to 48 KHZ";

// The first 1000 samples (0 to 999e-4) fill one block of 512, and 488 samples wait. The second
// push adds 1000 samples from 1.0, so 1488 are pending: two more blocks (1024 samples) go out and
// 464 stay behind.
TEST_F(Delivery, ConvertedSamplesAreCutIntoBlocksAndTheRestWaits) {
    source->startCapturing();
    ASSERT_EQ(pushFloats(1000), 1u);
    ASSERT_TRUE(blocks.waitForCount(1));
    ASSERT_EQ(pushFloats(1000, 1.0f), 1u);
    ASSERT_TRUE(blocks.waitForCount(3));
    const auto got = blocks.values();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FLOAT_EQ(got[0][0], 0.0f);
    // Input index 511 is the last sample of the first block.
    EXPECT_FLOAT_EQ(got[0][511], 511e-4f);
    EXPECT_FLOAT_EQ(got[1][0], 512e-4f);            // the 488 that waited come first
    EXPECT_FLOAT_EQ(got[1][488], 1.0f);             // then the second buffer
    // Index 511 of the third block is the 1024th pending sample. That is index 1023 - 488 = 535 of
    // the second buffer, so 1.0 + 535e-4.
    EXPECT_FLOAT_EQ(got[2][511], 1.0f + 535e-4f);   // 1488 - 1024 = 464 wait now
}

TEST_F(Delivery, TheTapsOwnFormatIsConvertedTo48kHzMono) {
    // The tap reports interleaved stereo int16 at 44.1 kHz, so the source must resample and mix
    // down before cutting blocks.
    machine->setTapFormat(media::StreamDescription{
        .sampleType = media::SampleType::int16, .sampleRate = 44100, .channelCount = 2, .interleaved = true});
    source->startCapturing();
    // 0.3 s of a 1 kHz tone in both channels: about 14400 samples at 48 kHz, so at least 20 blocks.
    std::vector<std::int16_t> frames;
    // 13230 frames at 44100 Hz last 0.3 s. That is 14400 samples at 48 kHz, or about 28 blocks.
    for (int n = 0; n < 13230; ++n) {
        const auto v = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 1000 * n / 44100.0));
        frames.push_back(v);
        frames.push_back(v);
    }
    // 882 int16 values are 441 interleaved stereo frames, which is 10 ms at 44.1 kHz. The 26460
    // values divide into exactly 30 pushes.
    for (std::size_t at = 0; at < frames.size(); at += 882) {  // 10 ms cycles
        ASSERT_EQ(machine->pushTapSamples<std::int16_t>(std::span(frames).subspan(at, 882), 2, true, 44100), 1u);
    }
    ASSERT_TRUE(blocks.waitForCount(20));
    // The test takes a block from the middle of the tone.
    const auto block = blocks.values()[15];
    float peak = 0;
    for (float s : block) peak = std::max(peak, std::abs(s));
    // The expected peak is the int16 amplitude scaled to float by 1/32768. The tolerance leaves
    // room for values shifted by resampling.
    EXPECT_NEAR(peak, 16000.0f / 32768.0f, 0.03f);
    EXPECT_EQ(lines().size(), 1u);  // only the start line: nothing failed
}

// Each row spoils the tap, lets two 600-sample cycles run, then restores the tap and pushes 512
// samples from 0.5. If any spoiled sample had been kept, 1200 + 512 samples would make three
// blocks, and the first would start at 0.0.
TEST_F(Delivery, CyclesThatCannotBeReadOrConvertedAreDropped) {
    struct Row {
        const char* name;
        std::function<void(sim::SimMachine&, hal::ObjectID tap)> spoil;
        bool warned;
    };
    const Row rows[] = {
        {"unreadable tap format",
         [](auto& m, hal::ObjectID tap) {
             // The failure is injected at the data-read step of the tap format property.
             m.failProperty(tap, hal::selector::tapFormat, hal::status::unknownProperty, sim::PropertyStep::dataRead);
         },
         false},
        {"not linear PCM",
         [](auto& m, hal::ObjectID) {
             media::StreamDescription d{};
             // A formatID of zero is not linear PCM.
             d.formatID = 0;
             m.setTapFormat(d);
         },
         false},
        {"buffers that do not fit the format",
         [](auto& m, hal::ObjectID) {
             media::StreamDescription d{};
             d.channelCount = 2;
             d.interleaved = false;  // two buffers expected, one pushed
             m.setTapFormat(d);
         },
         true},
        {"a format the converter refuses",
         [](auto& m, hal::ObjectID) {
             media::StreamDescription d{};
             // The row relies on the converter refusing float64 samples.
             d.sampleType = media::SampleType::float64;
             m.setTapFormat(d);
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh machine, source and log mark.
        TearDown();
        SetUp();
        source->startCapturing();
        const auto mark = lines().size();
        row.spoil(*machine, machine->taps().at(0).id);
        // Holding the cycles makes both spoiled pushes queue up before either runs.
        machine->holdTapCycles();
        ASSERT_EQ(pushFloats(600), 1u);
        ASSERT_EQ(pushFloats(600), 1u);
        machine->releaseTapCycles();  // returns once both cycles ran
        // Clearing faults and the overridden tap format lets the next cycle convert normally.
        machine->clearFaults();
        machine->setTapFormat(std::nullopt);
        ASSERT_EQ(pushFloats(512, 0.5f), 1u);
        ASSERT_TRUE(blocks.waitForCount(1));
        // Exactly one block, starting at 0.5, shows that none of the 1200 spoiled samples was
        // buffered.
        EXPECT_EQ(blocks.size(), 1u);
        EXPECT_FLOAT_EQ(blocks.values()[0][0], 0.5f);
        const auto all = lines();
        const std::vector<Line> after(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
        if (row.warned) {
            // Only the rows whose conversion fails log a warning, one for each dropped cycle. The
            // other rows drop their cycles silently.
            EXPECT_EQ(after, (std::vector<Line>(2, Line{"Warning", kConvertFailure})));
        } else {
            EXPECT_TRUE(after.empty());
        }
    }
}

// A cycle of zero samples must neither emit a block nor leave anything pending, so the next block
// starts at 0.25.
TEST_F(Delivery, EmptyCyclesSendNothing) {
    source->startCapturing();
    ASSERT_EQ(pushFloats(0), 1u);
    ASSERT_EQ(pushFloats(512, 0.25f), 1u);
    ASSERT_TRUE(blocks.waitForCount(1));
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_FLOAT_EQ(blocks.values()[0][0], 0.25f);
}

TEST_F(Delivery, ACycleStillQueuedAtTheStopSendsNothing) {
    source->startCapturing();
    machine->holdTapCycles();
    // This 1024-sample cycle would make two blocks starting at 0.0 if it were delivered after the
    // restart.
    ASSERT_EQ(pushFloats(1024), 1u);
    source->stopCapturing();
    machine->releaseTapCycles();
    source->startCapturing();
    ASSERT_EQ(pushFloats(512, 0.75f), 1u);
    ASSERT_TRUE(blocks.waitForCount(1));
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_FLOAT_EQ(blocks.values()[0][0], 0.75f);
}

// A cycle of one run that only runs once the next run has begun (queued behind a slow subscriber)
// belongs to the earlier run: none of its samples reaches the next one.
TEST_F(Delivery, ACycleOfAnEarlierRunThatRunsInTheNextSendsNothing) {
    // The HDMI device gives the second row an output to switch to.
    machine->connect(sim::SimDevice{"hdmi-uid", "HDMI", {}, {2}, true, false});
    struct Row {
        const char* name;
        std::function<void()> nextRun;
    };
    const Row rows[] = {
        {"the owner's stop and start",
         [this] {
             source->stopCapturing();
             source->startCapturing();
         }},
        {"a restart on an output change",
         [this] {
             machine->setDefaultOutput("hdmi-uid");
             // The restart runs in the background, so the only sign that it finished is the change
             // line in the log.
             ASSERT_TRUE(eventually([&] { return logged("Output device changed from Speakers (spk-uid) to HDMI (hdmi-uid)"); }));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        source->startCapturing();
        machine->holdTapCycles();
        ASSERT_EQ(pushFloats(1024), 1u);
        row.nextRun();
        machine->releaseTapCycles();
        ASSERT_EQ(pushFloats(512, 0.75f), 1u);
        ASSERT_TRUE(blocks.waitForCount(1));
        EXPECT_EQ(blocks.size(), 1u);
        EXPECT_FLOAT_EQ(blocks.values()[0][0], 0.75f);
        // Stopping and clearing here starts the next row from a stopped source and an empty
        // recorder.
        source->stopCapturing();
        blocks.clear();
    }
}

TEST_F(Delivery, ADeliveryLongerThanTheCutterHoldsLosesNoSample) {
    source->startCapturing();
    // 20000 samples make 39 full blocks (19968 samples), and 32 are left pending.
    constexpr std::size_t frames = 20000;  // more than twice the 8192 samples the cutter holds
    ASSERT_EQ(pushFloats(frames), 1u);
    ASSERT_TRUE(blocks.waitForCount(frames / 512));
    // 512 - 32 = 480 samples from 5.0 complete the fortieth block.
    ASSERT_EQ(pushFloats(512 - frames % 512, 5.0f), 1u);  // completes the last block
    ASSERT_TRUE(blocks.waitForCount(frames / 512 + 1));
    const auto got = blocks.values();
    ASSERT_EQ(got.size(), frames / 512 + 1);
    for (std::size_t k = 0; k < frames / 512; ++k) {
        SCOPED_TRACE(k);
        EXPECT_FLOAT_EQ(got[k].front(), static_cast<float>(k * 512) * 1e-4f);
        EXPECT_FLOAT_EQ(got[k].back(), static_cast<float>(k * 512 + 511) * 1e-4f);
    }
    // The last block starts with pending sample 19968 and ends with 5.0 + 479e-4.
    EXPECT_FLOAT_EQ(got.back().front(), static_cast<float>(frames / 512 * 512) * 1e-4f);
    EXPECT_FLOAT_EQ(got.back().back(), 5.0f + static_cast<float>(512 - frames % 512 - 1) * 1e-4f);
}

TEST_F(Delivery, BlocksAreSentOnTheCaptureQueue) {
    Recorder<std::string> queues;
    // The probe records the label of the dispatch queue current in the callback. When there is no
    // current queue, it records an empty string.
    auto probe = source->audioBufferStream().sink([&](const SampleBlock&) {
        const auto* q = platform::DispatchQueue::current();
        queues.add(q ? q->label() : std::string());
    });
    source->startCapturing();
    ASSERT_EQ(pushFloats(512), 1u);
    ASSERT_TRUE(queues.waitForCount(1));
    EXPECT_EQ(queues.values()[0], "CoreAudioTapCaptureQueue");
}

}  // namespace
}  // namespace audrel::testing
