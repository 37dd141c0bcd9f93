#pragma once

#include <cstdint>
#include <string>

#include "platform/hal/FourCharCode.h"

namespace audrel::platform::media {

inline constexpr std::uint32_t kLinearPCMFormatID = fourCharCode("lpcm");

enum class SampleType : std::uint8_t { int16, int32, float32, float64 };

constexpr std::uint32_t bytesPerSample(SampleType type) {
    switch (type) {
        case SampleType::int16: return 2;
        case SampleType::int32:
        case SampleType::float32: return 4;
        case SampleType::float64: return 8;
    }
    return 0;
}

// What a stream of samples looks like (a sample buffer's format description). Interleaved data is one
// buffer of frames; non-interleaved data is one buffer per channel.
struct StreamDescription {
    std::uint32_t formatID = kLinearPCMFormatID;
    SampleType sampleType = SampleType::float32;
    double sampleRate = 48000;
    std::uint32_t channelCount = 1;
    bool interleaved = true;

    std::uint32_t bufferCount() const { return interleaved ? 1 : channelCount; }
    std::uint32_t channelsPerBuffer() const { return interleaved ? channelCount : 1; }
    std::uint32_t bytesPerFrame() const { return channelsPerBuffer() * bytesPerSample(sampleType); }
    // Human-readable rendering (used in buffer diagnostics).
    std::string description() const;

    bool operator==(const StreamDescription&) const = default;
};

}  // namespace audrel::platform::media
