/*
 * Tests AudioLogger, which keeps only the latest microphone and system-audio block. On each timer
 * tick it writes one info line under the audioProcessing process, then clears both blocks. Most
 * tests drive the timer through a ManualQueue, where runPending runs the tick that is due, and two
 * tests use the main dispatch queue with short intervals to check threading. A line shows up to
 * three leading samples per channel in shortest round-trip float form, plus the block length.
 * Start puts the first tick one interval away and replaces an earlier timer, stop cancels it, and
 * a tick that outlives the logger writes nothing.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLogger.h"
#include "ManualQueue.h"
#include "bridge/AudioLogger.h"

namespace audrel {
namespace {

using namespace std::chrono_literals;
using test::RecordingLogger;
using test::ManualQueue;

// Pads the given head with 0.5f up to size, e.g. block({0.25f}, 3) gives {0.25, 0.5, 0.5}, and a
// size below the head's length truncates it.
std::vector<float> block(std::vector<float> firstSamples, std::size_t size) {
    firstSamples.resize(size, 0.5f);
    return firstSamples;
}

// The timer is driven by a queue whose clock the test moves; margins keep the checks clear of the
// little real time that passes while a tick reschedules itself.
class AudioLoggerTest : public testing::Test {
protected:
    ManualQueue queue;
    RecordingLogger recorder;
    // Every test gets a fresh logger bound to its own queue and recorder at the production
    // interval, so no timer or block leaks between tests.
    std::shared_ptr<AudioLogger> logger = AudioLogger::make(AudioLogger::kLogInterval, queue, recorder);

    std::size_t lineCount() const { return recorder.lines().size(); }
};

TEST_F(AudioLoggerTest, LineShowsFirstThreeSamplesAndBlockLengthOfEachChannel) {
    // The fourth microphone sample, 9.0, must not appear, because only three samples are shown
    // while the length still counts all 512.
    logger->updateMicrophoneData(block({0.0f, 0.25f, -0.0123f, 9.0f}, 512));
    logger->updateSystemAudioData(block({1.0f, -1.0f, 0.125f}, 512));
    logger->startAudioLogging();
    queue.runPending();
    const auto records = recorder.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              "Mic: [0.0, 0.25, -0.0123], samples: 512; System audio: [1.0, -1.0, 0.125], samples: 512\n");
    EXPECT_EQ(records[0].level, LogLevel::info);
    EXPECT_EQ(records[0].process, NuvraLog::NuvraProcess::audioProcessing);
}

struct LineCase {
    std::vector<float> microphone;
    std::vector<float> systemAudio;
    std::string line;
};

// Lets gtest print a case as its expected line without the trailing newline, keeping failure
// output on one line.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.line.substr(0, c.line.size() - 1); }

class AudioLoggerLineTest : public AudioLoggerTest, public testing::WithParamInterface<LineCase> {};

TEST_P(AudioLoggerLineTest, LineTextFollowsTheLatestBlocks) {
    logger->updateMicrophoneData(GetParam().microphone);
    logger->updateSystemAudioData(GetParam().systemAudio);
    logger->startAudioLogging();
    queue.runPending();
    ASSERT_EQ(lineCount(), 1u);
    EXPECT_EQ(recorder.lines()[0], GetParam().line);
}

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Cases cover empty channels, fewer than three samples and negative zero. They also cover a float
// that needs nine digits (0.333333343f prints as 0.33333334), exponent forms up to the float
// maximum, and NaN and both infinities.
INSTANTIATE_TEST_SUITE_P(
    Blocks, AudioLoggerLineTest,
    testing::Values(
        LineCase{{}, {}, "Mic: [], samples: 0; System audio: [], samples: 0\n"},
        LineCase{{0.1f, 0.2f}, {}, "Mic: [0.1, 0.2], samples: 2; System audio: [], samples: 0\n"},
        LineCase{{}, {-0.0f}, "Mic: [], samples: 0; System audio: [-0.0], samples: 1\n"},
        LineCase{{100.0f, 16777216.0f, 0.333333343f}, {},
                 "Mic: [100.0, 16777216.0, 0.33333334], samples: 3; System audio: [], samples: 0\n"},
        LineCase{{1e-05f, 1e+10f, 3.4028235e+38f}, {},
                 "Mic: [1e-05, 1e+10, 3.4028235e+38], samples: 3; System audio: [], samples: 0\n"},
        LineCase{{nan, inf, -inf}, {}, "Mic: [nan, inf, -inf], samples: 3; System audio: [], samples: 0\n"}));

TEST_F(AudioLoggerTest, OnlyTheLatestBlockOfAChannelIsShown) {
    logger->updateMicrophoneData(block({0.75f}, 512));
    // The second update replaces the first block rather than adding to it, so the line shows
    // length 100 with 0.25 first.
    logger->updateMicrophoneData(block({0.25f}, 100));
    logger->startAudioLogging();
    queue.runPending();
    ASSERT_EQ(lineCount(), 1u);
    EXPECT_EQ(recorder.lines()[0], "Mic: [0.25, 0.5, 0.5], samples: 100; System audio: [], samples: 0\n");
}

TEST_F(AudioLoggerTest, ALineEmptiesTheRecordedBlocks) {
    logger->updateMicrophoneData(block({0.25f}, 512));
    logger->startAudioLogging();
    queue.runPending();
    // The first tick cleared both blocks, so the second line shows empty channels with length 0.
    queue.runPending();
    ASSERT_EQ(lineCount(), 2u);
    EXPECT_EQ(recorder.lines()[1], "Mic: [], samples: 0; System audio: [], samples: 0\n");
}

// The delay the latest timer asked for before its first tick; 1 s of slack for a slow machine.
void expectFirstTickOneIntervalAway(const ManualQueue& queue) {
    const auto delays = queue.pendingDelays();
    ASSERT_FALSE(delays.empty());
    // The delay may be a little below the interval because real time passes between scheduling and
    // reading it back, but it must never exceed the interval.
    EXPECT_LE(delays.back(), AudioLogger::kLogInterval);
    EXPECT_GT(delays.back(), AudioLogger::kLogInterval - 1s);
}

TEST_F(AudioLoggerTest, FirstLineComesOneIntervalAfterStartThenOneLinePerTick) {
    logger->startAudioLogging();
    // Starting writes nothing by itself, and the first line waits for the first tick.
    EXPECT_EQ(lineCount(), 0u);
    expectFirstTickOneIntervalAway(queue);
    for (std::size_t tick = 1; tick <= 3; ++tick) {
        queue.runPending();
        EXPECT_EQ(lineCount(), tick);
    }
}

TEST_F(AudioLoggerTest, SecondStartRestartsThePeriodFromTheLatestStart) {
    logger->startAudioLogging();
    logger->startAudioLogging();
    expectFirstTickOneIntervalAway(queue);
    queue.runPending();  // the first start's tick falls due too, but only the latest timer ticks
    EXPECT_EQ(lineCount(), 1u);
    // A further line shows that the latest timer keeps repeating after its first tick.
    queue.runPending();
    EXPECT_EQ(lineCount(), 2u);
}

TEST_F(AudioLoggerTest, StopRightAfterStartProducesNoLine) {
    logger->startAudioLogging();
    logger->stopAudioLogging();
    queue.runPending();
    EXPECT_EQ(lineCount(), 0u);
    // Stopping must also remove the pending tick from the queue, not merely keep it from writing.
    EXPECT_TRUE(queue.pendingDelays().empty());
}

TEST_F(AudioLoggerTest, StopEndsTheLinesAndRepeatedStopsChangeNothing) {
    logger->startAudioLogging();
    queue.runPending();
    ASSERT_EQ(lineCount(), 1u);
    // Stops after the first one find no timer and must leave the logger unchanged.
    for (int i = 0; i < 3; ++i) logger->stopAudioLogging();
    queue.runPending();
    EXPECT_EQ(lineCount(), 1u);
    EXPECT_TRUE(queue.pendingDelays().empty());
}

TEST_F(AudioLoggerTest, BlocksRecordedWhileStoppedShowInTheFirstLineAfterTheNextStart) {
    logger->stopAudioLogging();
    logger->updateSystemAudioData(block({0.125f}, 512));
    // While stopped no tick is queued, so this run writes nothing and the recorded block is kept
    // for later.
    queue.runPending();
    logger->startAudioLogging();
    queue.runPending();
    ASSERT_EQ(lineCount(), 1u);
    EXPECT_EQ(recorder.lines()[0], "Mic: [], samples: 0; System audio: [0.125, 0.5, 0.5], samples: 512\n");
}

TEST_F(AudioLoggerTest, ATickAfterTheLoggerIsGoneDoesNothing) {
    logger->startAudioLogging();
    // Dropping the only owner destroys the logger while its tick is still queued, and that tick
    // must find the logger gone and write nothing.
    logger.reset();
    queue.runPending();
    EXPECT_EQ(lineCount(), 0u);
}

TEST(AudioLoggerMainQueueTest, LinesComeFromTheMainQueue) {
    RecordingLogger recorder;
    auto logger = AudioLogger::make(20ms, platform::DispatchQueue::main(), recorder);
    logger->updateMicrophoneData(block({0.25f}, 512));
    logger->startAudioLogging();
    // Waiting for two lines ensures at least one repeat tick has run on the main queue, not only
    // the first.
    ASSERT_TRUE(recorder.waitForCount(2));
    logger->stopAudioLogging();
    platform::DispatchQueue::main().sync([] {});  // a tick in flight finishes before the recorder goes
    for (const auto& record : recorder.records()) EXPECT_TRUE(record.onMainQueue);
    // Only the first line carries the block, because each line clears it.
    EXPECT_EQ(recorder.lines()[0], "Mic: [0.25, 0.5, 0.5], samples: 512; System audio: [], samples: 0\n");
}

TEST(AudioLoggerMainQueueTest, StartStopAndRecordingFromManyThreadsAtOnceStaySafe) {
    RecordingLogger recorder;
    auto logger = AudioLogger::make(1ms, platform::DispatchQueue::main(), recorder);
    logger->startAudioLogging();
    // The first line shows the main queue is running ticks before the threads start racing.
    ASSERT_TRUE(recorder.waitForCount(1));

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                logger->startAudioLogging();
                logger->stopAudioLogging();
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) logger->updateMicrophoneData(block({0.25f}, 512));
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) logger->updateSystemAudioData(block({0.125f}, 3));
    });
    for (auto& thread : threads) thread.join();
    logger->stopAudioLogging();
    platform::DispatchQueue::main().sync([] {});

    // Each channel must appear either with its whole block and length or empty with 0; a mix such
    // as mic samples with length 0 would show that a line read a half-updated block.
    const std::regex form(R"(Mic: \[(0\.25, 0\.5, 0\.5)?\], samples: (512|0); )"
                          R"(System audio: \[(0\.125, 0\.5, 0\.5)?\], samples: (3|0)\n)");
    for (const auto& line : recorder.lines()) EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST(AudioLoggerSharedTest, SharedIsOneInstanceForTheProcess) {
    // shared() must give a non-null pointer, and the same one on every call.
    EXPECT_NE(AudioLogger::shared(), nullptr);
    EXPECT_EQ(AudioLogger::shared(), AudioLogger::shared());
}

}  // namespace
}  // namespace audrel
