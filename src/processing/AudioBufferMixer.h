#pragma once

#include <cstdint>
#include <vector>

#include "audio_processing/CircularBuffer.h"
#include "capturing/system_audio/TextRawValueError.h"
#include "platform/core/Subject.h"

namespace audrel {

struct AudioBufferMixerErrorTraits {
    enum class Case : std::uint8_t { invalidBufferIndex };
    static constexpr std::string_view typeName = "AudioBufferError";
    static constexpr std::array<std::string_view, 1> rawValues = {
        "Buffer index is out of range of current capacity"};
};

// Mixes N mono float streams into one stream of 512-sample blocks: each stream has its own FIFO of 8192
// samples, and when one of them is full, 512 samples are taken from every stream (zeros where a stream
// runs short), summed and clamped to [-1, 1], and published on mergedBufferStream.
//
// No lock and no queue: blocks are published on the thread whose addAudioSample filled a FIFO, and
// calls from several threads need outside serialisation.
class AudioBufferMixer {
public:
    using AudioBufferError = TextRawValueError<AudioBufferMixerErrorTraits>;

    // A count below 1 makes a mixer without streams: every addAudioSample fails.
    explicit AudioBufferMixer(std::int64_t numberOfStreams);

    std::vector<CircularBuffer<float>>& audioBuffers() { return audioBuffers_; }
    const std::vector<CircularBuffer<float>>& audioBuffers() const { return audioBuffers_; }
    void setAudioBuffers(std::vector<CircularBuffer<float>> buffers) { audioBuffers_ = std::move(buffers); }

    const platform::PassthroughSubject<std::vector<float>>& mergedBufferStream() const { return mergedBufferStream_; }

    // Throws AudioBufferError::Case::invalidBufferIndex for an index outside the streams (nothing changes).
    void addAudioSample(float sample, std::int64_t bufferIndex);

private:
    std::vector<float> getMergedSamples();
    static std::vector<float> mergeSamples(const std::vector<std::vector<float>>& blocks);

    std::vector<CircularBuffer<float>> audioBuffers_;
    const platform::PassthroughSubject<std::vector<float>> mergedBufferStream_;
};

}  // namespace audrel
