/*
 * Mixes several audio streams into one. Each stream index has its own circular buffer of 8192
 * floats. When an append fills a buffer, 512 samples are popped from every buffer, with missing
 * samples read as 0. The blocks are summed sample by sample, clamped to [-1, 1] and sent on
 * mergedBufferStream_.
 */
#include "processing/AudioBufferMixer.h"

#include <algorithm>

namespace audrel {

namespace {

namespace Constants {
constexpr std::int64_t bufferSize = 8192;
constexpr std::size_t sampleLength = 512;
}  // namespace Constants

}  // namespace

// A negative stream count gives no buffers, so every addAudioSample then throws.
AudioBufferMixer::AudioBufferMixer(std::int64_t numberOfStreams)
    : audioBuffers_(static_cast<std::size_t>(std::max<std::int64_t>(numberOfStreams, 0)),
                    CircularBuffer<float>(Constants::bufferSize)) {}

void AudioBufferMixer::addAudioSample(float sample, std::int64_t bufferIndex) {
    if (bufferIndex < 0 || bufferIndex >= static_cast<std::int64_t>(audioBuffers_.size()))
        throw AudioBufferError(AudioBufferError::Case::invalidBufferIndex);
    auto& buffer = audioBuffers_[static_cast<std::size_t>(bufferIndex)];
    buffer.append(sample);
    // A merge is triggered only by the buffer that was just appended to, and it consumes 512
    // samples from every buffer.
    if (buffer.isFull()) mergedBufferStream_.send(getMergedSamples());
}

std::vector<float> AudioBufferMixer::getMergedSamples() {
    const bool anyFull = std::any_of(audioBuffers_.begin(), audioBuffers_.end(),
                                     [](const CircularBuffer<float>& buffer) { return buffer.isFull(); });
    if (!anyFull) return {};
    std::vector<std::vector<float>> blocks;
    blocks.reserve(audioBuffers_.size());
    for (auto& buffer : audioBuffers_) {
        std::vector<float> block(Constants::sampleLength);
        // An empty buffer pads its block with silence.
        for (float& value : block) value = buffer.pop().value_or(0.0f);
        blocks.push_back(std::move(block));
    }
    return mergeSamples(blocks);
}

std::vector<float> AudioBufferMixer::mergeSamples(const std::vector<std::vector<float>>& blocks) {
    const bool allWhole = std::all_of(blocks.begin(), blocks.end(), [](const std::vector<float>& block) {
        return block.size() == Constants::sampleLength;
    });
    if (!allWhole) return {};
    // A single block is returned unclamped; for two or more, for example 0.7 + 0.6 = 1.3, which is
    // clamped to 1.0.
    if (blocks.size() < 2) return blocks.empty() ? std::vector<float>{} : blocks.front();
    std::vector<float> merged;
    merged.reserve(Constants::sampleLength);
    for (std::size_t i = 0; i < Constants::sampleLength; ++i) {
        float sum = 0.0f;
        for (const auto& block : blocks) sum += block[i];
        merged.push_back(std::min(std::max(sum, -1.0f), 1.0f));
    }
    return merged;
}

}  // namespace audrel
