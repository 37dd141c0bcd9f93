#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/AudioBufferList.h"
#include "platform/media/StreamDescription.h"

namespace audrel::platform::media {

// Status of copyPCMData; 0 is success.
inline constexpr std::int32_t kSampleBufferCopyOK = 0;
inline constexpr std::int32_t kSampleBufferErrorInvalidRange = -12731;
inline constexpr std::int32_t kSampleBufferErrorArrayTooSmall = -12737;

// One delivery of captured audio: an optional format description, a sample (frame) count and the
// samples in the description's layout. Immutable once made; safe to share between threads.
class SampleBuffer {
public:
    // `buffers` holds description.bufferCount() byte arrays of numSamples frames each. Without a
    // description the buffer carries no usable audio (a platform fault the consumers must survive).
    SampleBuffer(std::optional<StreamDescription> description, std::int64_t numSamples,
                 std::vector<std::vector<std::byte>> buffers);

    // Samples of type T (int16_t, int32_t, float or double): frame after frame when interleaved,
    // otherwise channel after channel.
    template <class T>
    static SampleBuffer fromSamples(std::span<const T> samples, std::uint32_t channelCount = 1,
                                    bool interleaved = true, double sampleRate = 48000);

    // For a backend that delivers through buffers it reuses: fills a buffer that nobody else holds with
    // `frameCount` frames of one interleaved buffer in place. No allocation once the storage has grown to
    // the largest fill.
    void refill(const StreamDescription& description, std::span<const std::byte> frames, std::int64_t frameCount);

    const std::optional<StreamDescription>& formatDescription() const { return description_; }
    std::int64_t numSamples() const { return numSamples_; }

    // Copies `frameCount` frames from `frameOffset` into `list`, whose buffers must match this buffer's
    // layout and hold enough bytes. Status as above; nothing is copied on failure.
    std::int32_t copyPCMData(std::int32_t frameOffset, std::int32_t frameCount, AudioBufferList& list) const;

private:
    std::optional<StreamDescription> description_;
    std::int64_t numSamples_;
    std::vector<std::vector<std::byte>> buffers_;
};

template <class T>
constexpr SampleType sampleTypeOf();
template <> constexpr SampleType sampleTypeOf<std::int16_t>() { return SampleType::int16; }
template <> constexpr SampleType sampleTypeOf<std::int32_t>() { return SampleType::int32; }
template <> constexpr SampleType sampleTypeOf<float>() { return SampleType::float32; }
template <> constexpr SampleType sampleTypeOf<double>() { return SampleType::float64; }

template <class T>
SampleBuffer SampleBuffer::fromSamples(std::span<const T> samples, std::uint32_t channelCount, bool interleaved,
                                       double sampleRate) {
    StreamDescription d;
    d.sampleType = sampleTypeOf<T>();
    d.sampleRate = sampleRate;
    d.channelCount = channelCount;
    d.interleaved = interleaved;
    const std::size_t frames = channelCount == 0 ? 0 : samples.size() / channelCount;
    const std::size_t perBuffer = frames * d.channelsPerBuffer();
    std::vector<std::vector<std::byte>> buffers(d.bufferCount());
    for (std::size_t b = 0; b < buffers.size(); ++b) {
        buffers[b].resize(perBuffer * sizeof(T));
        if (perBuffer) std::memcpy(buffers[b].data(), samples.data() + b * perBuffer, perBuffer * sizeof(T));
    }
    return SampleBuffer(d, static_cast<std::int64_t>(frames), std::move(buffers));
}

}  // namespace audrel::platform::media
