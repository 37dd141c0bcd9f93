#pragma once

#include <optional>
#include <span>
#include <vector>

#include "audio_processing/CircularBuffer.h"

namespace audrel {

// 512 mono float samples at 48000 Hz: the unit every source publishes and the host receives.
using SampleBlock = std::vector<float>;

// Cuts whatever lengths the platform delivers into 512-sample blocks; holds the remainder until the
// next delivery. At most 8192 samples are held: a longer backlog loses its oldest samples.
class AudioBuffer {
public:
    static constexpr std::int64_t bufferSize = 8192;
    static constexpr std::int64_t sampleLength = 512;

    void addSamples(std::span<const float> samples) { buffer_.append(samples); }
    std::optional<SampleBlock> getSamples() { return buffer_.pop(sampleLength); }
    // The next block into `block`, reusing its storage; false while less than a block is held.
    bool getSamples(SampleBlock& block) { return buffer_.pop(sampleLength, block); }
    std::vector<SampleBlock> addAndGetAllSamples(std::span<const float> samples);

private:
    CircularBuffer<float> buffer_{bufferSize};
};

}  // namespace audrel
