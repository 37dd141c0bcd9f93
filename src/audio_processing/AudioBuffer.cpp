/*
 * Appends a delivery, then drains every full 512-sample block, oldest first; the remainder waits
 * for the next delivery.
 */
#include "audio_processing/AudioBuffer.h"

namespace audrel {

std::vector<SampleBlock> AudioBuffer::addAndGetAllSamples(std::span<const float> samples) {
    addSamples(samples);
    std::vector<SampleBlock> blocks;
    while (auto block = getSamples()) blocks.push_back(std::move(*block));
    return blocks;
}

}  // namespace audrel
