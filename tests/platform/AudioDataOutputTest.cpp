/*
 * These tests check how AudioDataOutput hands a reusable delivery to its sample buffer delegate.
 * The delegate runs on the delegate's queue, and the delivery's release callback is called once,
 * only after the handler returns. After that the delivery's handler is cleared. With no delegate
 * set, release happens inside deliver itself.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <span>

#include "platform/capture/AudioDataOutput.h"
#include "platform/core/DispatchQueue.h"

using audrel::platform::DispatchQueue;
using audrel::platform::capture::AudioDataOutput;
using namespace audrel::platform::media;

namespace {

// A reused delivery that counts its returns.
struct CountedDelivery : AudioDataOutput::ReusableDelivery {
    std::atomic<int> returned{0};
    CountedDelivery() {
        // The cast holds because this release is installed only on CountedDelivery objects.
        release = [](ReusableDelivery& d) { static_cast<CountedDelivery&>(d).returned.fetch_add(1); };
    }
};

StreamDescription monoFloat() {
    StreamDescription d;
    d.sampleType = SampleType::float32;
    d.channelCount = 1;
    return d;
}

}  // namespace

TEST(AudioDataOutput, AReusedDeliveryReachesTheHandlerOnItsQueueAndComesBackAfterIt) {
    AudioDataOutput output;
    auto queue = DispatchQueue::makeSerial("delivery");
    std::promise<std::array<float, 3>> seen;
    std::atomic<bool> onQueue{false};
    CountedDelivery delivery;
    output.setSampleBufferDelegate(
        [&](const SampleBuffer& buffer) {
            onQueue.store(queue->isCurrent());
            std::array<float, 3> samples{};
            // One entry holds one channel of 12 bytes, room for the three floats copied out.
            AudioBufferList list{{{1, sizeof samples, samples.data()}}};
            EXPECT_EQ(buffer.copyPCMData(0, 3, list), kSampleBufferCopyOK);
            // Not yet returned while the handler still reads it.
            EXPECT_EQ(delivery.returned.load(), 0);
            seen.set_value(samples);
        },
        queue);
    const std::array<float, 3> frames{0.25f, -0.5f, 1};
    delivery.buffer.refill(monoFloat(), std::as_bytes(std::span(frames)), 3);
    output.deliver(delivery);
    EXPECT_EQ(seen.get_future().get(), frames);
    // The empty sync waits for work queued earlier on the serial queue, so the release after the
    // handler has run before the counts are read.
    queue->sync([] {});
    EXPECT_TRUE(onQueue.load());
    EXPECT_EQ(delivery.returned.load(), 1);
    EXPECT_EQ(delivery.handler, nullptr);
}

TEST(AudioDataOutput, AReusedDeliveryWithoutADelegateComesBackAtOnce) {
    AudioDataOutput output;
    CountedDelivery delivery;
    const std::array<float, 1> frames{0.5f};
    delivery.buffer.refill(monoFloat(), std::as_bytes(std::span(frames)), 1);
    output.deliver(delivery);
    EXPECT_EQ(delivery.returned.load(), 1);
}
