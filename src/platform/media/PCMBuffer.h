#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/AudioBufferList.h"
#include "platform/media/AudioFormat.h"

namespace audrel::platform::media {

// A buffer of linear PCM frames in one format. Either owns its memory (make) or views a caller's
// buffer list without copying (wrap). Not locked: one user at a time.
class PCMBuffer {
public:
    // Null when the platform declines: the format is not linear PCM or has no channels, a buffer would
    // exceed 4 GiB, or the memory cannot be allocated.
    static std::shared_ptr<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);
    // Views `list` in place; frame capacity and length are what the smallest buffer holds. Null when the
    // list does not fit the format (buffer count or channels per buffer). The caller keeps the memory
    // alive, and unchanged in layout, while the PCM buffer is used.
    static std::shared_ptr<PCMBuffer> wrap(const AudioFormat& format, const AudioBufferList& list);
    // The same, made in `reusable` when that is of the format and nobody else holds it: a caller wrapping
    // delivery after delivery then allocates nothing. `reusable` is the result (null on refusal).
    static std::shared_ptr<PCMBuffer> wrap(const AudioFormat& format, const AudioBufferList& list,
                                           std::shared_ptr<PCMBuffer>& reusable);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Also sets the byte size of every buffer of the list. Throws std::out_of_range above the capacity.
    void setFrameLength(std::uint32_t frames);
    // Samples from one frame to the next within a channel: the channel count when interleaved, else 1.
    std::size_t stride() const;

    // One pointer per channel, or empty when the samples are not of that type.
    std::span<float* const> floatChannelData() const;
    std::span<std::int16_t* const> int16ChannelData() const;
    std::span<std::int32_t* const> int32ChannelData() const;

    const AudioBufferList& audioBufferList() const { return list_; }
    AudioBufferList& mutableAudioBufferList() { return list_; }

    PCMBuffer(const PCMBuffer&) = delete;
    PCMBuffer& operator=(const PCMBuffer&) = delete;

private:
    PCMBuffer(const AudioFormat& format, std::uint32_t capacity);
    // The frames `list` holds in `format`; none when the list does not fit the format.
    static std::optional<std::uint32_t> framesOf(const AudioFormat& format, const AudioBufferList& list);
    void view(const AudioBufferList& list, std::uint32_t frames);
    void makeChannelPointers();

    AudioFormat format_;
    std::uint32_t frameCapacity_ = 0;
    std::uint32_t frameLength_ = 0;
    std::unique_ptr<std::byte[]> storage_;  // null when wrapping or empty
    AudioBufferList list_;
    std::vector<void*> channels_;
};

}  // namespace audrel::platform::media
