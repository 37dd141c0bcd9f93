#pragma once

#include <cstdint>
#include <string>

#include "platform/media/StreamDescription.h"

namespace audrel::platform::media {

// The sample layouts that PCM buffers expose as channel data; `other` is everything else (not linear
// PCM, or a sample type without channel-data accessors such as 64-bit float).
enum class CommonFormat : std::uint8_t { other, float32, int16, int32 };

// An audio format, made from a stream description or from a common format.
class AudioFormat {
public:
    explicit AudioFormat(const StreamDescription& description) : description_(description) {}
    AudioFormat(CommonFormat format, double sampleRate, std::uint32_t channelCount, bool interleaved);

    CommonFormat commonFormat() const;
    double sampleRate() const { return description_.sampleRate; }
    std::uint32_t channelCount() const { return description_.channelCount; }
    bool isInterleaved() const { return description_.interleaved; }
    const StreamDescription& streamDescription() const { return description_; }
    // The format's settings rendered as text, each key with its value.
    std::string settingsDescription() const;

    bool operator==(const AudioFormat&) const = default;

private:
    StreamDescription description_;
};

}  // namespace audrel::platform::media
