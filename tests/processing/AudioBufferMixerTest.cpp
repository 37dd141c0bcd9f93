/*
 * Checks AudioBufferMixer through its merged stream. MixerProbe subscribes to that stream and
 * records each block together with how many samples had been added when it came, so a test can
 * tell which addAudioSample call published it. The tests cover when a single stream publishes and
 * how much it keeps, zero padding of a short stream, clamping of sums to [-1, 1], and the error
 * for an index outside the streams.
 */
#include <gtest/gtest.h>

#include <vector>

#include "processing/AudioBufferMixer.h"

namespace audrel {
namespace {

// Records every merged block together with the number of samples added before it came.
class MixerProbe {
public:
    explicit MixerProbe(AudioBufferMixer& mixer)
        : subscription_(mixer.mergedBufferStream().sink([this](const std::vector<float>& block) {
              blocks.push_back(block);
              // added is raised before addAudioSample runs, so a block published during that call
              // records a count that includes its own sample.
              addedBeforeBlock.push_back(added);
          })) {}

    void add(AudioBufferMixer& mixer, float sample, std::int64_t index) {
        ++added;
        mixer.addAudioSample(sample, index);
    }

    std::vector<std::vector<float>> blocks;
    std::vector<int> addedBeforeBlock;
    int added = 0;

private:
    // Kept for the probe's lifetime; releasing it would end the subscription.
    platform::Cancellable subscription_;
};

TEST(AudioBufferMixer, OneStreamPublishesItsFirst512SamplesUnclippedOnThe8192ndAndAgainOnThe8704th) {
    AudioBufferMixer mixer(1);
    MixerProbe probe(mixer);
    for (int i = 1; i <= 8704; ++i) probe.add(mixer, static_cast<float>(i), 0);

    ASSERT_EQ(probe.blocks.size(), 2u);
    // Blocks arrive on the 8192nd sample and again 512 samples later.
    EXPECT_EQ(probe.addedBeforeBlock, (std::vector<int>{8192, 8704}));
    ASSERT_EQ(probe.blocks[0].size(), 512u);
    for (int i = 0; i < 512; ++i) EXPECT_EQ(probe.blocks[0][i], static_cast<float>(i + 1));
    EXPECT_EQ(probe.blocks[1].front(), 513.0f);
    // The expected count left in stream 0 works out to 8192 - 1024 + 512 = 7680.
    EXPECT_EQ(mixer.audioBuffers()[0].count(), 8192 - 1024 + 512);
}

TEST(AudioBufferMixer, AShortStreamContributesItsSamplesThenZerosAndSumsAreClamped) {
    AudioBufferMixer mixer(2);
    MixerProbe probe(mixer);
    // Stream 1 gets only 100 samples of 0.75, far fewer than stream 0 will have.
    for (int i = 0; i < 100; ++i) probe.add(mixer, 0.75f, 1);
    // Stream 0: its first 100 samples 0.75 (sums of 1.5 clamp to 1), then -2 (alone, clamped to -1),
    // then 0.5 (alone, unchanged).
    for (int i = 0; i < 8192; ++i) probe.add(mixer, i < 100 ? 0.75f : (i < 300 ? -2.0f : 0.5f), 0);

    ASSERT_EQ(probe.blocks.size(), 1u);
    const auto& block = probe.blocks[0];
    ASSERT_EQ(block.size(), 512u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(block[i], 1.0f) << i;
    for (int i = 100; i < 300; ++i) EXPECT_EQ(block[i], -1.0f) << i;
    for (int i = 300; i < 512; ++i) EXPECT_EQ(block[i], 0.5f) << i;
    // After the block, stream 1 holds nothing, so all 100 of its samples went into it.
    EXPECT_EQ(mixer.audioBuffers()[1].count(), 0);
}

TEST(AudioBufferMixer, SumsAtOnePositionClampToPlusAndMinusOne) {
    struct Case {
        float a, b, merged;
    };
    // 0.75 + 0.75 = 1.5 clamps to 1, -1.5 clamps to -1, and 0.25 - 0.5 = -0.25 stays as it is.
    for (const Case c : {Case{0.75f, 0.75f, 1.0f}, Case{-0.75f, -0.75f, -1.0f}, Case{0.25f, -0.5f, -0.25f}}) {
        AudioBufferMixer mixer(2);
        MixerProbe probe(mixer);
        // b goes into stream 1 first, so it sits at position 0 when stream 0's 8192nd sample
        // publishes the block.
        probe.add(mixer, c.b, 1);
        for (int i = 0; i < 8192; ++i) probe.add(mixer, c.a, 0);
        ASSERT_EQ(probe.blocks.size(), 1u);
        EXPECT_EQ(probe.blocks[0][0], c.merged) << c.a << " + " << c.b;
    }
}

TEST(AudioBufferMixer, AnIndexOutsideTheStreamsFailsAndChangesNothing) {
    for (const std::int64_t index : {std::int64_t{-1}, std::int64_t{2}}) {
        AudioBufferMixer mixer(2);
        MixerProbe probe(mixer);
        try {
            mixer.addAudioSample(0.5f, index);
            FAIL() << "index " << index << " was accepted";
        } catch (const AudioBufferMixer::AudioBufferError& error) {
            // With two streams only 0 and 1 are valid, so both -1 and 2 are refused.
            EXPECT_EQ(error, AudioBufferMixer::AudioBufferError::Case::invalidBufferIndex);
            EXPECT_EQ(error.rawValue(), "Buffer index is out of range of current capacity");
        }
        EXPECT_TRUE(probe.blocks.empty());
        for (const auto& buffer : mixer.audioBuffers()) EXPECT_EQ(buffer.count(), 0);
    }
    EXPECT_TRUE(AudioBufferMixer::AudioBufferError::fromRawValue("Buffer index is out of range of current capacity"));
    // The raw value must match exactly; a different capital letter is not accepted.
    EXPECT_FALSE(AudioBufferMixer::AudioBufferError::fromRawValue("buffer index is out of range of current capacity"));
}

TEST(AudioBufferMixer, ACountBelowOneMakesAMixerThatRefusesEverySample) {
    AudioBufferMixer mixer(0);
    // A count of 0 makes no buffers, so even index 0 is out of range.
    EXPECT_TRUE(mixer.audioBuffers().empty());
    EXPECT_THROW(mixer.addAudioSample(0.0f, 0), AudioBufferMixer::AudioBufferError);
}

}  // namespace
}  // namespace audrel
