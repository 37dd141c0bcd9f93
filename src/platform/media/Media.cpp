/*
 * Implements the text renderings of stream descriptions, buffer lists and formats, and the mapping
 * from common formats to sample types. It also implements the PCM and sample buffer containers. A
 * PCMBuffer either owns zero-filled storage from make() or views caller memory through wrap(). In
 * both cases makeChannelPointers derives its channel pointers from the format and buffer list, and
 * setFrameLength keeps every buffer's byte size at frames times bytes per frame. SampleBuffer
 * keeps one copied delivery in a single byte vector and copies frame ranges of it into a caller's
 * buffer list.
 */
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "platform/media/AudioBufferList.h"
#include "platform/media/AudioFormat.h"
#include "platform/media/PCMBuffer.h"
#include "platform/media/SampleBuffer.h"

namespace audrel::platform::media {

namespace {

// Any value outside the four named sample types falls through to "?".
const char* sampleTypeName(SampleType type) {
    switch (type) {
        case SampleType::int16: return "int16";
        case SampleType::int32: return "int32";
        case SampleType::float32: return "float32";
        case SampleType::float64: return "float64";
    }
    return "?";
}

// Renders the most significant byte first, the order fourCharCode packs it in, so the code built
// from "lpcm" prints as 'lpcm'. Bytes outside printable ASCII become '?'.
std::string formatIDText(std::uint32_t id) {
    std::string out = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((id >> shift) & 0xff);
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out + "'";
}

// %g keeps six significant digits and drops trailing zeros, so a rate of 44100 prints as 44100 and
// 44100.5 as 44100.5.
std::string number(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

}  // namespace

std::string StreamDescription::description() const {
    return "{formatID: " + formatIDText(formatID) + ", sampleType: " + sampleTypeName(sampleType) +
           ", sampleRate: " + number(sampleRate) + ", channels: " + std::to_string(channelCount) +
           ", interleaved: " + (interleaved ? "true" : "false") + ", bytesPerFrame: " + std::to_string(bytesPerFrame()) +
           "}";
}

// Only the first buffer is shown in detail; the rest are only counted.
std::string AudioBufferList::description() const {
    std::string out = "buffers: " + std::to_string(buffers.size());
    if (!buffers.empty()) {
        char addr[32];
        std::snprintf(addr, sizeof addr, "%p", buffers[0].data);
        out += ", first buffer: channels " + std::to_string(buffers[0].numberChannels) + ", bytes " +
               std::to_string(buffers[0].byteSize) + ", data " + addr;
    }
    return out;
}

// `other` has no sample type to map to, so it throws rather than building a format.
AudioFormat::AudioFormat(CommonFormat format, double sampleRate, std::uint32_t channelCount, bool interleaved) {
    switch (format) {
        case CommonFormat::float32: description_.sampleType = SampleType::float32; break;
        case CommonFormat::int16: description_.sampleType = SampleType::int16; break;
        case CommonFormat::int32: description_.sampleType = SampleType::int32; break;
        case CommonFormat::other: throw std::invalid_argument("an audio format needs a common sample format");
    }
    description_.sampleRate = sampleRate;
    description_.channelCount = channelCount;
    description_.interleaved = interleaved;
}

CommonFormat AudioFormat::commonFormat() const {
    // Anything that is not linear PCM is `other`, whatever its sample type. float64 PCM is `other`
    // as well, since no channel-data accessor serves it.
    if (description_.formatID != kLinearPCMFormatID) return CommonFormat::other;
    switch (description_.sampleType) {
        case SampleType::float32: return CommonFormat::float32;
        case SampleType::int16: return CommonFormat::int16;
        case SampleType::int32: return CommonFormat::int32;
        case SampleType::float64: break;
    }
    return CommonFormat::other;
}

std::string AudioFormat::settingsDescription() const {
    const auto& d = description_;
    const bool isFloat = d.sampleType == SampleType::float32 || d.sampleType == SampleType::float64;
    // Unlike description(), this prints the format ID as a decimal number, and it inverts the
    // interleaving flag to answer isNonInterleaved.
    return "[formatID: " + std::to_string(d.formatID) + ", sampleRate: " + number(d.sampleRate) +
           ", numberOfChannels: " + std::to_string(d.channelCount) +
           ", bitDepth: " + std::to_string(bytesPerSample(d.sampleType) * 8) + ", isFloat: " + (isFloat ? "1" : "0") +
           ", isNonInterleaved: " + (d.interleaved ? "0" : "1") + "]";
}

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t capacity) : format_(format), frameCapacity_(capacity) {}

std::shared_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    const auto& d = format.streamDescription();
    if (d.formatID != kLinearPCMFormatID || d.channelCount == 0) return nullptr;
    // The product is taken in 64 bits so a large capacity cannot wrap before the 32-bit check. For
    // example, 480 frames at 8 bytes per frame make 3840 bytes per buffer.
    const std::uint64_t bytesPerBuffer = std::uint64_t{frameCapacity} * d.bytesPerFrame();
    // A buffer's byte size is 32-bit; memory that cannot be had is declined like any other
    // unworkable request, never thrown at the delivery thread.
    if (bytesPerBuffer > UINT32_MAX) return nullptr;
    // Each factor is at most UINT32_MAX, so the product stays within 64 bits.
    const std::uint64_t total = bytesPerBuffer * d.bufferCount();
    std::shared_ptr<PCMBuffer> buffer(new PCMBuffer(format, frameCapacity));
    // A zero capacity allocates nothing; the views then carry null data and get null channel
    // pointers.
    if (total > 0) {
        if (total > PTRDIFF_MAX) return nullptr;
        // The trailing () zero-fills the block, and nothrow turns a failed allocation into a null
        // result.
        buffer->storage_.reset(new (std::nothrow) std::byte[static_cast<std::size_t>(total)]());
        if (!buffer->storage_) return nullptr;
    }
    for (std::uint32_t b = 0; b < d.bufferCount(); ++b) {
        // Each view starts at byte size 0, matching a frame length of 0, and begins b whole
        // buffers into the shared block.
        buffer->list_.buffers.push_back(AudioBufferView{d.channelsPerBuffer(), 0,
                                                        buffer->storage_.get() + b * bytesPerBuffer});
    }
    buffer->makeChannelPointers();
    return buffer;
}

// Checks that the list matches the format's buffer count and per-buffer channel count, and that
// null data comes only with a zero size. It then takes the shortest buffer in whole frames: byte
// sizes 3840 and 3836 at 4 bytes per frame give 959.
std::optional<std::uint32_t> PCMBuffer::framesOf(const AudioFormat& format, const AudioBufferList& list) {
    const auto& d = format.streamDescription();
    if (d.formatID != kLinearPCMFormatID || d.channelCount == 0 || list.buffers.size() != d.bufferCount())
        return std::nullopt;
    std::uint32_t frames = UINT32_MAX;
    for (const auto& b : list.buffers) {
        if (b.numberChannels != d.channelsPerBuffer() || (b.data == nullptr && b.byteSize != 0)) return std::nullopt;
        frames = std::min(frames, b.byteSize / d.bytesPerFrame());
    }
    return frames;
}

// Copies only the views, never the samples. Capacity and length both become the frame count, so
// the wrapped memory reads as full.
void PCMBuffer::view(const AudioBufferList& list, std::uint32_t frames) {
    frameCapacity_ = frames;
    frameLength_ = frames;
    list_.buffers.assign(list.buffers.begin(), list.buffers.end());
    makeChannelPointers();
}

std::shared_ptr<PCMBuffer> PCMBuffer::wrap(const AudioFormat& format, const AudioBufferList& list) {
    const auto frames = framesOf(format, list);
    if (!frames) return nullptr;
    std::shared_ptr<PCMBuffer> buffer(new PCMBuffer(format, *frames));
    buffer->view(list, *frames);
    return buffer;
}

// The existing buffer is retargeted only when nobody else holds it, it owns no storage and its
// format matches; otherwise a fresh wrapper replaces it. A list that fails framesOf clears
// `reusable` and returns null.
std::shared_ptr<PCMBuffer> PCMBuffer::wrap(const AudioFormat& format, const AudioBufferList& list,
                                           std::shared_ptr<PCMBuffer>& reusable) {
    const auto frames = framesOf(format, list);
    if (!frames) {
        reusable = nullptr;
    } else if (reusable && reusable.use_count() == 1 && !reusable->storage_ && reusable->format_ == format) {
        reusable->view(list, *frames);
    } else {
        reusable = wrap(format, list);
    }
    return reusable;
}

// Interleaved channels all point into buffer 0, offset by channel index times sample size (int16
// stereo: channel 1 starts 2 bytes in). Non-interleaved channel c points at the start of buffer c.
// This must run again whenever list_ changes.
void PCMBuffer::makeChannelPointers() {
    const auto& d = format_.streamDescription();
    const std::uint32_t bytes = bytesPerSample(d.sampleType);
    channels_.clear();
    for (std::uint32_t c = 0; c < d.channelCount; ++c) {
        auto* base = static_cast<std::byte*>(list_.buffers[d.interleaved ? 0 : c].data);
        channels_.push_back(base == nullptr ? nullptr : base + (d.interleaved ? c * bytes : 0));
    }
}

void PCMBuffer::setFrameLength(std::uint32_t frames) {
    // A length above capacity throws; it is not clamped.
    if (frames > frameCapacity_) throw std::out_of_range("frame length above the buffer's capacity");
    frameLength_ = frames;
    // Every buffer's byte size follows the length, so the list covers exactly the frames that hold
    // data.
    for (auto& b : list_.buffers) b.byteSize = frames * format_.streamDescription().bytesPerFrame();
}

// This is the number of channels sharing one buffer, which is the step between a channel's
// consecutive samples.
std::size_t PCMBuffer::stride() const { return format_.streamDescription().channelsPerBuffer(); }

std::span<float* const> PCMBuffer::floatChannelData() const {
    // An empty span signals a sample-type mismatch; convert tests for it before indexing.
    if (format_.commonFormat() != CommonFormat::float32) return {};
    return {reinterpret_cast<float* const*>(channels_.data()), channels_.size()};
}

std::span<std::int16_t* const> PCMBuffer::int16ChannelData() const {
    if (format_.commonFormat() != CommonFormat::int16) return {};
    return {reinterpret_cast<std::int16_t* const*>(channels_.data()), channels_.size()};
}

std::span<std::int32_t* const> PCMBuffer::int32ChannelData() const {
    if (format_.commonFormat() != CommonFormat::int32) return {};
    return {reinterpret_cast<std::int32_t* const*>(channels_.data()), channels_.size()};
}

SampleBuffer::SampleBuffer(std::optional<StreamDescription> description, std::int64_t numSamples,
                           std::vector<std::vector<std::byte>> buffers)
    : description_(std::move(description)), numSamples_(numSamples), buffers_(std::move(buffers)) {}

void SampleBuffer::refill(const StreamDescription& description, std::span<const std::byte> frames,
                          std::int64_t frameCount) {
    description_ = description;
    numSamples_ = frameCount;
    // A refill always leaves exactly one buffer, dropping any others the constructor was given.
    buffers_.resize(1);
    // Deliveries vary in size: room for twice the largest so far settles the storage after a few.
    if (buffers_[0].capacity() < frames.size()) buffers_[0].reserve(2 * frames.size());
    buffers_[0].assign(frames.begin(), frames.end());
}

std::int32_t SampleBuffer::copyPCMData(std::int32_t frameOffset, std::int32_t frameCount, AudioBufferList& list) const {
    // The end is summed in 64 bits so offset plus count cannot overflow int32. Offset 100 and
    // count 50 against 120 samples give 150 > 120, which is refused.
    if (!description_ || frameOffset < 0 || frameCount < 0 || frameOffset + std::int64_t{frameCount} > numSamples_)
        return kSampleBufferErrorInvalidRange;
    const auto& d = *description_;
    if (list.buffers.size() != buffers_.size()) return kSampleBufferErrorArrayTooSmall;
    const std::size_t offset = std::size_t(frameOffset) * d.bytesPerFrame();
    const std::size_t bytes = std::size_t(frameCount) * d.bytesPerFrame();
    // Every destination is checked before any byte moves, so a refused copy leaves the whole list
    // unchanged.
    for (std::size_t b = 0; b < buffers_.size(); ++b) {
        if (list.buffers[b].byteSize < bytes || buffers_[b].size() < offset + bytes ||
            (bytes != 0 && list.buffers[b].data == nullptr))
            return kSampleBufferErrorArrayTooSmall;
    }
    for (std::size_t b = 0; b < buffers_.size(); ++b) {
        if (bytes) std::memcpy(list.buffers[b].data, buffers_[b].data() + offset, bytes);
        // Each destination's byte size becomes the bytes copied, which can be less than the room
        // it offered. A zero count copies nothing and allows null data.
        list.buffers[b].byteSize = static_cast<std::uint32_t>(bytes);
    }
    return kSampleBufferCopyOK;
}

}  // namespace audrel::platform::media
