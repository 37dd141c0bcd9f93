/*
 * Tests BridgeWriter, which forwards one kind of output to a host MacSonvarDelegate held by weak
 * pointer. Microphone and system-audio writers stream sample blocks, devices and status writers
 * send messages, and event writers send events. A writer acts only on the call that matches its
 * type and ignores the others. Blocks streamed while a delegate is present are also recorded into
 * the writer's AudioLogger. The tests read that logger by running one tick of a ManualQueue.
 * Exceptions thrown by the host are logged and swallowed, and the delegate may be swapped or
 * expire while another thread streams.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../capturing/LogCapture.h"
#include "RecordingLogger.h"
#include "ManualQueue.h"
#include "RecordingDelegate.h"
#include "bridge/BridgeWriter.h"

namespace audrel {
namespace {

using namespace std::chrono_literals;
using test::RecordingLogger;
using test::ManualQueue;
using test::RecordingDelegate;
using Calls = std::vector<std::string>;

// Four samples, so the sample line shows three of them and a length of 4.
const std::vector<float> kBlock{0.25f, -0.5f, 0.125f, 1.0f};

// Makes all three kinds of call, so every writer type also meets the two calls it must ignore.
void sendEverything(BridgeWriter& writer) {
    writer.stream(kBlock);
    writer.sendMessage("text");
    writer.sendEvent("m", "info", "MicrophoneAudioCapture");
}

// A writer wired to a sample logger of its own whose lines the test reads.
class BridgeWriterTest : public ::testing::Test {
protected:
    ManualQueue queue;
    RecordingLogger recorder;
    std::shared_ptr<AudioLogger> sampleLogger = AudioLogger::make(AudioLogger::kLogInterval, queue, recorder);
    std::shared_ptr<RecordingDelegate> host = std::make_shared<RecordingDelegate>();

    // Writers made here record into the test's own logger, while writers built directly keep the
    // process-wide one.
    std::unique_ptr<BridgeWriter> makeWriter(BridgeWriterType type) {
        auto writer = std::make_unique<BridgeWriter>(type);
        writer->setLogger(sampleLogger);
        return writer;
    }
    // Start, one tick and stop give at most one new line, and the last recorded line is returned,
    // or "" if none. Each call uses up the recorded blocks because the tick clears them.
    std::string nextSampleLine() {
        sampleLogger->startAudioLogging();
        queue.runPending();
        sampleLogger->stopAudioLogging();
        const auto lines = recorder.lines();
        return lines.empty() ? "" : lines.back();
    }
};

struct TypeCase {
    BridgeWriterType type;
    Calls calls;
};

// Names each parameter after the first word of its only expected call, such as "mic".
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.calls.front().substr(0, c.calls.front().find(' ')); }

class BridgeWriterTypeTest : public BridgeWriterTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(BridgeWriterTypeTest, EachWriterTypeActsOnlyOnItsOwnCall) {
    BridgeWriter writer(GetParam().type);
    writer.setDelegate(host);
    sendEverything(writer);
    EXPECT_EQ(host->calls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Types, BridgeWriterTypeTest,
                         ::testing::Values(TypeCase{BridgeWriterType::microphone, {"mic 4"}},
                                         TypeCase{BridgeWriterType::systemAudio, {"system 4"}},
                                         TypeCase{BridgeWriterType::devices, {"devices text"}},
                                         TypeCase{BridgeWriterType::status, {"status text"}},
                                         TypeCase{BridgeWriterType::event, {"event m|info|MicrophoneAudioCapture"}}));

TEST_F(BridgeWriterTest, DeliveredBlocksAreRecordedForTheSampleLogger) {
    auto microphone = makeWriter(BridgeWriterType::microphone);
    auto systemAudio = makeWriter(BridgeWriterType::systemAudio);
    microphone->setDelegate(host);
    systemAudio->setDelegate(host);
    microphone->stream(kBlock);
    systemAudio->stream(std::vector<float>{0.75f});
    // The two writer types fill separate channels of the same sample logger.
    EXPECT_EQ(nextSampleLine(), "Mic: [0.25, -0.5, 0.125], samples: 4; System audio: [0.75], samples: 1\n");
}

// A host whose every callback throws.
class ThrowingDelegate : public MacSonvarDelegate {
public:
    void sonvarWithDidReceiveMicrophoneData(std::span<const float>) override { throw std::runtime_error("mic"); }
    void sonvarWithDidReceiveSystemAudioData(std::span<const float>) override { throw std::runtime_error("system"); }
    void sonvarDidReceiveMessageWithMessage(const std::string&) override { throw std::runtime_error("devices"); }
    void sonvarDidReceiveStatusMessageWithMessage(const std::string&) override { throw std::runtime_error("status"); }
    void sonvarDidReceiveEventWithMessage(const std::string&, const std::string&, const std::string&) override {
        throw std::runtime_error("event");
    }
};

TEST_F(BridgeWriterTest, WhatTheHostThrowsIsLoggedOnceWithTheCallbacksNameAndTheBlockStillRecorded) {
    audrel::testing::LogCapture log;
    auto host = std::make_shared<ThrowingDelegate>();
    for (const auto type : {BridgeWriterType::microphone, BridgeWriterType::systemAudio, BridgeWriterType::devices,
                            BridgeWriterType::status, BridgeWriterType::event}) {
        auto writer = makeWriter(type);
        writer->setDelegate(host);
        // Nothing the host throws may escape stream, sendMessage or sendEvent.
        EXPECT_NO_THROW(sendEverything(*writer));
    }
    for (const char* line : {"The host's sonvarWithDidReceiveMicrophoneData threw: mic",
                             "The host's sonvarWithDidReceiveSystemAudioData threw: system",
                             "The host's sonvarDidReceiveMessageWithMessage threw: devices",
                             "The host's sonvarDidReceiveStatusMessageWithMessage threw: status",
                             "The host's sonvarDidReceiveEventWithMessage threw: event"})
        EXPECT_EQ(log.count("Error", "Executable", line), 1u) << line;
    // Both streaming writers still recorded kBlock even though their delegate threw.
    EXPECT_EQ(nextSampleLine(),
              "Mic: [0.25, -0.5, 0.125], samples: 4; System audio: [0.25, -0.5, 0.125], samples: 4\n");
}

TEST_F(BridgeWriterTest, WithoutADelegateOutputIsDroppedAndNoBlockIsRecorded) {
    for (const auto type : {BridgeWriterType::microphone, BridgeWriterType::systemAudio, BridgeWriterType::devices,
                            BridgeWriterType::status, BridgeWriterType::event}) {
        auto writer = makeWriter(type);
        // A new writer starts with no delegate.
        EXPECT_EQ(writer->delegate(), nullptr);
        sendEverything(*writer);
    }
    // With no delegate no block was recorded on either channel, so the line is empty.
    EXPECT_EQ(nextSampleLine(), "Mic: [], samples: 0; System audio: [], samples: 0\n");
}

TEST_F(BridgeWriterTest, AnExpiredDelegateDropsOutputWhileCaptureGoesOn) {
    auto writer = makeWriter(BridgeWriterType::microphone);
    auto departing = std::make_shared<RecordingDelegate>();
    writer->setDelegate(departing);
    writer->stream(kBlock);
    EXPECT_EQ(nextSampleLine(), "Mic: [0.25, -0.5, 0.125], samples: 4; System audio: [], samples: 0\n");

    const std::weak_ptr<RecordingDelegate> watch = departing;
    departing.reset();
    ASSERT_TRUE(watch.expired());
    // Once the host's object is gone, delegate() reports null rather than a dangling object.
    EXPECT_EQ(writer->delegate(), nullptr);
    writer->stream(kBlock);
    // Streaming to an expired delegate returns normally but records nothing.
    EXPECT_EQ(nextSampleLine(), "Mic: [], samples: 0; System audio: [], samples: 0\n");

    writer->setDelegate(host);  // a host that comes back gets the blocks that follow
    writer->stream(kBlock);
    // Only the block streamed after the new delegate was set reaches it, and earlier blocks are
    // not replayed.
    EXPECT_EQ(host->calls(), Calls{"mic 4"});
}

TEST_F(BridgeWriterTest, ASecondDelegateReceivesAllLaterOutputAlone) {
    BridgeWriter writer(BridgeWriterType::status);
    auto second = std::make_shared<RecordingDelegate>();
    writer.setDelegate(host);
    writer.sendMessage("one");
    writer.setDelegate(second);
    writer.sendMessage("two");
    writer.sendMessage("three");
    EXPECT_EQ(host->calls(), Calls{"status one"});
    // After the swap the first delegate gets nothing more, and the second gets every later message
    // in order.
    EXPECT_EQ(second->calls(), (Calls{"status two", "status three"}));
}

TEST_F(BridgeWriterTest, AnEmptyBlockIsDeliveredAsAnEmptyBlock) {
    auto writer = makeWriter(BridgeWriterType::systemAudio);
    writer->setDelegate(host);
    writer->stream(std::vector<float>{});
    // An empty block still reaches the host with size 0, yet leaves the sample line empty.
    EXPECT_EQ(host->calls(), Calls{"system 0"});
    EXPECT_EQ(nextSampleLine(), "Mic: [], samples: 0; System audio: [], samples: 0\n");
}

TEST_F(BridgeWriterTest, TheHostReceivesTheBlockItselfNotACopy) {
    BridgeWriter writer(BridgeWriterType::microphone);
    writer.setDelegate(host);
    const float* seen = nullptr;
    host->onBlock = [&](std::span<const float> samples) { seen = samples.data(); };
    writer.stream(kBlock);
    // Equal data pointers show the host's span points into kBlock's own storage.
    EXPECT_EQ(seen, kBlock.data());
}

TEST_F(BridgeWriterTest, TheDelegateStaysAliveUntilItsCallReturns) {
    BridgeWriter writer(BridgeWriterType::microphone);
    auto owner = std::make_shared<RecordingDelegate>();
    const std::weak_ptr<RecordingDelegate> watch = owner;
    bool aliveAfterHostLetGo = false;
    owner->onBlock = [&](std::span<const float>) {
        owner.reset();  // the host drops its object in the middle of a callback
        aliveAfterHostLetGo = !watch.expired();
    };
    writer.setDelegate(owner);
    writer.stream(kBlock);
    // The writer must hold its own strong reference for the length of the callback, so the object
    // outlives the host's reset. Once stream returns, that reference is gone and the object is
    // freed.
    EXPECT_TRUE(aliveAfterHostLetGo);
    EXPECT_TRUE(watch.expired());
}

TEST_F(BridgeWriterTest, NewWritersShareTheProcessWideSampleLogger) {
    // Writers built without setLogger use AudioLogger::shared().
    EXPECT_EQ(BridgeWriter(BridgeWriterType::microphone).logger(), AudioLogger::shared());
    EXPECT_EQ(BridgeWriter(BridgeWriterType::event).logger(), AudioLogger::shared());
    EXPECT_EQ(BridgeWriter(BridgeWriterType::devices).type(), BridgeWriterType::devices);
}

TEST_F(BridgeWriterTest, DelegateCanBeSwappedWhileBlocksFlow) {
    auto writer = makeWriter(BridgeWriterType::microphone);
    auto other = std::make_shared<RecordingDelegate>();
    // One thread streams kBlocks blocks while this thread keeps swapping between no delegate,
    // host, other, and one that dies each iteration.
    constexpr int kBlocks = 2000;
    std::atomic<bool> go{false};
    std::thread capture([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kBlocks; ++i) writer->stream(kBlock);
    });
    go = true;
    for (int i = 0; i < 500; ++i) {
        // i % 3 cycles through an empty weak pointer, host and other.
        writer->setDelegate(i % 3 == 0 ? std::weak_ptr<MacSonvarDelegate>() : std::weak_ptr<MacSonvarDelegate>(
                                                                                    i % 3 == 1 ? host : other));
        auto passing = std::make_shared<RecordingDelegate>();
        writer->setDelegate(passing);  // destroyed at the end of this iteration, maybe mid-call
    }
    capture.join();
    // Blocks that reach the short-lived delegates, or that find none, leave host and other with at
    // most kBlocks calls between them.
    EXPECT_LE(host->calls().size() + other->calls().size(), static_cast<std::size_t>(kBlocks));

    writer->setDelegate(other);
    const auto before = other->calls().size();
    writer->stream(kBlock);
    // After the race the writer still delivers exactly one call per block to its current delegate.
    EXPECT_EQ(other->calls().size(), before + 1);
}

}  // namespace
}  // namespace audrel
