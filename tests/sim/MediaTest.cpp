#include <gtest/gtest.h>

#include <array>

#include "platform/media/PCMBuffer.h"
#include "platform/media/SampleBuffer.h"

using namespace audrel::platform::media;

TEST(MediaTest, ASampleBufferCopiesItsFramesIntoAPCMBufferOfItsOwnFormat) {
    const std::array<std::int16_t, 6> samples{1, 2, 3, 4, 5, 6};  // L R L R L R
    const auto sample = SampleBuffer::fromSamples<std::int16_t>(samples, 2, true);
    ASSERT_TRUE(sample.formatDescription().has_value());
    EXPECT_EQ(sample.numSamples(), 3);
    const AudioFormat format(*sample.formatDescription());
    EXPECT_EQ(format.commonFormat(), CommonFormat::int16);
    auto pcm = PCMBuffer::make(format, 3);
    ASSERT_NE(pcm, nullptr);
    pcm->setFrameLength(3);
    ASSERT_EQ(sample.copyPCMData(0, 3, pcm->mutableAudioBufferList()), kSampleBufferCopyOK);
    const auto channels = pcm->int16ChannelData();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_TRUE(pcm->floatChannelData().empty());
    EXPECT_EQ(pcm->stride(), 2u);
    EXPECT_EQ(channels[0][2 * pcm->stride()], 5);
    EXPECT_EQ(channels[1][1 * pcm->stride()], 4);
}

TEST(MediaTest, NonInterleavedSamplesGetOneBufferPerChannel) {
    const std::array<float, 4> samples{0.1f, 0.2f, -0.1f, -0.2f};  // left, then right
    const auto sample = SampleBuffer::fromSamples<float>(samples, 2, false);
    auto pcm = PCMBuffer::make(AudioFormat(*sample.formatDescription()), 2);
    pcm->setFrameLength(2);
    ASSERT_EQ(sample.copyPCMData(0, 2, pcm->mutableAudioBufferList()), 0);
    EXPECT_EQ(pcm->audioBufferList().buffers.size(), 2u);
    EXPECT_EQ(pcm->floatChannelData()[1][1], -0.2f);
}

TEST(MediaTest, APCMBufferIsDeclinedForFormatsThatAreNotLinearPCM) {
    StreamDescription compressed;
    compressed.formatID = 0x61616320;  // 'aac '
    EXPECT_EQ(PCMBuffer::make(AudioFormat(compressed), 10), nullptr);
    StreamDescription noChannels;
    noChannels.channelCount = 0;
    EXPECT_EQ(PCMBuffer::make(AudioFormat(noChannels), 10), nullptr);
    StreamDescription wide;
    wide.sampleType = SampleType::float64;
    auto pcm = PCMBuffer::make(AudioFormat(wide), 4);
    ASSERT_NE(pcm, nullptr);
    EXPECT_EQ(pcm->format().commonFormat(), CommonFormat::other);
    EXPECT_TRUE(pcm->floatChannelData().empty());
    EXPECT_TRUE(pcm->int16ChannelData().empty());
    EXPECT_TRUE(pcm->int32ChannelData().empty());
}

TEST(MediaTest, WrappingABufferListSharesItsMemoryWithoutCopying) {
    std::array<float, 4> left{1, 2, 3, 4};
    std::array<float, 4> right{5, 6, 7, 8};
    AudioBufferList list{{{1, sizeof left, left.data()}, {1, sizeof right, right.data()}}};
    auto pcm = PCMBuffer::wrap(AudioFormat(CommonFormat::float32, 44100, 2, false), list);
    ASSERT_NE(pcm, nullptr);
    EXPECT_EQ(pcm->frameLength(), 4u);
    EXPECT_EQ(pcm->floatChannelData()[1], right.data());
    right[0] = 9;
    EXPECT_EQ(pcm->floatChannelData()[1][0], 9);
    EXPECT_EQ(PCMBuffer::wrap(AudioFormat(CommonFormat::float32, 44100, 1, false), list), nullptr);
}

TEST(MediaTest, WrappingAgainReusesTheViewOnlyWhileNobodyElseHoldsIt) {
    std::array<float, 4> first{1, 2, 3, 4};
    std::array<float, 6> second{5, 6, 7, 8, 9, 10};
    std::array<float, 2> third{11, 12};
    const AudioFormat stereo(CommonFormat::float32, 44100, 2, true);
    std::shared_ptr<PCMBuffer> reusable;
    auto a = PCMBuffer::wrap(stereo, AudioBufferList{{{2, sizeof first, first.data()}}}, reusable);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reusable, a);
    // Still held by `a`: the next view is a new buffer, and `a` keeps seeing its own memory.
    auto b = PCMBuffer::wrap(stereo, AudioBufferList{{{2, sizeof second, second.data()}}}, reusable);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(a->floatChannelData()[1], first.data() + 1);
    EXPECT_EQ(b->frameLength(), 3u);
    // Once only `reusable` holds it, the same buffer views the new memory.
    const PCMBuffer* const held = b.get();
    b.reset();
    const auto c = PCMBuffer::wrap(stereo, AudioBufferList{{{2, sizeof third, third.data()}}}, reusable);
    EXPECT_EQ(c.get(), held);
    EXPECT_EQ(c->frameLength(), 1u);
    EXPECT_EQ(c->floatChannelData()[1], third.data() + 1);
    // A list that does not fit the format is refused as by the plain wrap.
    EXPECT_EQ(PCMBuffer::wrap(AudioFormat(CommonFormat::float32, 44100, 2, false),
                              AudioBufferList{{{2, sizeof third, third.data()}}}, reusable),
              nullptr);
}

TEST(MediaTest, CopyingOutsideTheSampleBufferOrIntoTooLittleRoomFails) {
    const std::array<std::int32_t, 4> samples{1, 2, 3, 4};
    const auto sample = SampleBuffer::fromSamples<std::int32_t>(samples);
    auto pcm = PCMBuffer::make(AudioFormat(*sample.formatDescription()), 4);
    pcm->setFrameLength(2);
    EXPECT_EQ(sample.copyPCMData(0, 4, pcm->mutableAudioBufferList()), kSampleBufferErrorArrayTooSmall);
    EXPECT_EQ(sample.copyPCMData(3, 2, pcm->mutableAudioBufferList()), kSampleBufferErrorInvalidRange);
    const SampleBuffer noFormat(std::nullopt, 4, {});
    EXPECT_EQ(noFormat.copyPCMData(0, 1, pcm->mutableAudioBufferList()), kSampleBufferErrorInvalidRange);
    EXPECT_THROW(pcm->setFrameLength(5), std::out_of_range);
}
