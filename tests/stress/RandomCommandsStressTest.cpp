/*
 * Drives the engine from eight host threads with a random mix of capture starts and stops, status
 * and device-list requests, logging changes and block deliveries, then checks that it settles into
 * an idle state. The fixture puts a counting delegate on every writer, quiets console logging and
 * makes a private temporary folder for setLogPath. Each start and stop gets a ledger id, and stop
 * ids are also kept apart. Once all stops have answered, the test flushes the main queue, drains
 * both sources and sends one last stop. It then checks that nothing captures, no completion ran
 * twice, every block had 512 samples and enough commands ran.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <algorithm>
#include <typeinfo>
#include <random>
#include <thread>
#include <vector>

#include "StressSupport.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

class RandomCommands : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        installOnWriters(*engine, counting);
        // Set before any thread runs; the run changes the level at random, so the test's last
        // statement sets it back.
        engine->setConsoleLogLevel(Sonvar::ConsoleLogLevel::error);  // thousands of info lines otherwise
        // mkdtemp fills in the trailing XXXXXX in place, which is why the string's own buffer is
        // passed. A null result means no folder was made, and the assertion stops the fixture.
        std::string pattern = (std::filesystem::temp_directory_path() / "audrel-stress-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        logFolder = pattern;
    }
    void TearDown() override {
        EngineTest::TearDown();
        std::filesystem::remove_all(logFolder);
    }

    // Held as a shared pointer because installOnWriters hands the same delegate to all five
    // writers.
    std::shared_ptr<CountingDelegate> counting = std::make_shared<CountingDelegate>();
    std::shared_ptr<TapSource> tap = std::make_shared<TapSource>();
    std::shared_ptr<StreamSource> stream = std::make_shared<StreamSource>();
    CompletionLedger ledger;
    std::filesystem::path logFolder;
};

}  // namespace

// Eight host threads send every command at random for two seconds while both kinds of source deliver.
// No completion is called twice, every stop completes, and once everything has settled a last stop
// leaves both channels idle and nothing capturing.
TEST_F(RandomCommands, EightHostThreadsIssuingEveryCommandAtRandom) {
    constexpr int threads = 8;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::mutex stopsMutex;
    std::vector<std::size_t> stops;
    std::atomic<std::size_t> commands{0};
    onHostThreads(threads, [&](int t) {
        // Each thread gets its own fixed seed (thread 0 gets 1, thread 1 gets 7920), so each
        // thread's command mix repeats from run to run even though the interleaving does not.
        std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
        while (std::chrono::steady_clock::now() < until) {
            // Ten outcomes: starts and stops take two each (20% apiece), each one-off command
            // takes one, and 9 falls through to delivering blocks.
            switch (random() % 10) {
                case 0:
                case 1: {
                    const auto id = ledger.issue();
                    // An odd draw picks the tap and an even draw the stream. The tap is converted
                    // explicitly so both arms of the conditional have the same type.
                    std::shared_ptr<SystemAudioCapture> source = random() % 2 ? std::shared_ptr<SystemAudioCapture>(tap)
                                                                              : stream;
                    engine->startCapture(source, ledger.completion(id));
                    break;
                }
                case 2:
                case 3: {
                    const auto id = ledger.issue();
                    {
                        // Eight threads push into the same vector. Only stop ids are kept, because
                        // only stops are awaited afterwards.
                        std::lock_guard lock(stopsMutex);
                        stops.push_back(id);
                    }
                    engine->stopCapture(ledger.completion(id));
                    break;
                }
                case 4: engine->sendStatus(); break;
                case 5: engine->sendDeviceList(); break;
                case 6:
                    // Casts a draw from 0 to 4 to a console level, so the level keeps changing
                    // during the run.
                    engine->setConsoleLogLevel(static_cast<Sonvar::ConsoleLogLevel>(random() % 5));
                    break;
                case 7: engine->setLogPath(logFolder.string()); break;
                case 8: engine->setupSentryUser("user-" + std::to_string(t), "u@example.invalid"); break;
                default:
                    // All three sources deliver 512-sample blocks. The counting delegate counts
                    // any block of another size as bad, and the test checks that count at the end.
                    microphone.deliverBlock();
                    tap->publishBlock(SampleBlock(512, 0.1f));
                    stream->publishBlock(SampleBlock(512, 0.2f));
                    break;
            }
            ++commands;
        }
    });

    // Settle: every stop completes (exactly once), and whatever they queued on the main queue has run.
    ASSERT_TRUE(ledger.waitForAll(stops, std::chrono::seconds(20))) << "a stop completion never came";
    flushMainQueue();
    tap->drain();
    stream->drain();

    // This stop is sent only after the earlier stops have answered and the queues have emptied, so
    // its outcome decides the final state.
    const auto id = ledger.issue();
    engine->stopCapture(ledger.completion(id));
    ASSERT_TRUE(ledger.waitForAll({id}, kPatience));
    EXPECT_TRUE(eventually([&] {
        bool anyRunning = false;
        for (const auto& source : engine->audioCaptureSources()) anyRunning = anyRunning || source->isRunning();
        return !anyRunning && !microphoneChannelRunning() && !systemChannelRunning() &&
               microphone.machine().runningSessionCount() == 0;
    })) << "capture still runs after the last stop: " << [&] {
        std::string what;
        for (const auto& source : engine->audioCaptureSources()) {
            // Dereferenced first so typeid names the source object's dynamic type, not the
            // pointer's type.
            const auto& listed = *source;
            what += std::string(typeid(listed).name()) + (listed.isRunning() ? " running; " : " stopped; ");
        }
        return what + "status " + engine->getStatusMessage().value_or("") + "; sessions " +
               std::to_string(microphone.machine().runningSessionCount());
    }();
    std::size_t doubledStops = 0;
    // Ids from issue are unique, so each doubled id adds 0 or 1 here. For example, doubled() of 3
    // with one doubled stop reports "1 of stops, 2 of starts".
    for (const auto id : ledger.doubledIds()) doubledStops += std::count(stops.begin(), stops.end(), id);
    EXPECT_EQ(ledger.doubled(), 0u) << "completions called twice: " << doubledStops << " of stops, "
                                    << ledger.doubled() - doubledStops << " of starts";
    EXPECT_EQ(counting->badBlocks.load(), 0u);
    // More than 1000 commands in two seconds shows the threads really ran concurrently, not just
    // briefly.
    EXPECT_GT(commands.load(), 1000u);
    std::printf("[stress] %zu commands, %zu completions, %zu mic and %zu system blocks delivered\n", commands.load(),
                ledger.called(), counting->mic.load(), counting->system.load());
    engine->setConsoleLogLevel(Sonvar::ConsoleLogLevel::error);
}
