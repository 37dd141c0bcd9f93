#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_processing/AudioProcessingError.h"
#include "audio_processing/NuvraAudioEvent.h"
#include "platform/core/Subject.h"
#include "platform/media/PCMBuffer.h"
#include "platform/media/SampleBuffer.h"

namespace audrel {

// Turns delivered sample buffers into flat float samples, for every source that receives them.
// Stateless apart from the process-wide event stream; callable from several delivery queues at once.
class AudioProcessing {
public:
    AudioProcessing() = delete;

    // Diagnostics of the two functions below, sent synchronously on the caller's thread.
    static const platform::PassthroughSubject<NuvraAudioEvent>& eventStream();

    // A PCM buffer of the sample buffer's own format holding a copy of its samples, or null when the
    // platform declines to make one or memory for it cannot be had (after a "PCMBuffer is nil" warning). Throws AudioProcessingError
    // when there is no format description or the buffer has no Int16, Int32 or float channel data.
    // With `logBufferInfo`, sends the buffer description as an info event first.
    static std::shared_ptr<platform::media::PCMBuffer> createPCMBuffer(const platform::media::SampleBuffer& sampleBuffer,
                                                                       bool logBufferInfo);
    // The same, filling `reusable` again when nobody else holds it and it has the format and the room;
    // otherwise `reusable` becomes the new buffer. A delivery queue keeps one and allocates nothing.
    static std::shared_ptr<platform::media::PCMBuffer> createPCMBuffer(
        const platform::media::SampleBuffer& sampleBuffer, bool logBufferInfo,
        std::shared_ptr<platform::media::PCMBuffer>& reusable);

    // All samples of all channels as floats, channel after channel; nothing (after an error event) when
    // the buffer has no sample data, or (after a "PCMBuffer is nil" warning) when the floats cannot be
    // allocated.
    static std::optional<std::vector<float>> pcmBufferFloatData(const platform::media::PCMBuffer& pcmBuffer);
    // The same into `out`, whose storage is reused; false (after the same error event) without sample data.
    static bool pcmBufferFloatData(const platform::media::PCMBuffer& pcmBuffer, std::vector<float>& out);

private:
    static std::string generateBufferInfo(const platform::media::PCMBuffer& pcmBuffer,
                                          const platform::media::StreamDescription& sDescr, std::int64_t numSamples,
                                          const platform::media::AudioFormat& avFmt);
    template <class T>
    static void convertIntSamplesToFloat(std::span<T* const> channels, std::size_t stride, std::uint32_t frameLength,
                                         float* out);
};

}  // namespace audrel
