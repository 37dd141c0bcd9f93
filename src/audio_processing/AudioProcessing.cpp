#include "audio_processing/AudioProcessing.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace audrel {

using platform::media::AudioFormat;
using platform::media::PCMBuffer;
using platform::media::SampleBuffer;
using platform::media::StreamDescription;

const platform::PassthroughSubject<NuvraAudioEvent>& AudioProcessing::eventStream() {
    static const auto* stream = new platform::PassthroughSubject<NuvraAudioEvent>();  // lives until exit
    return *stream;
}

namespace {

void sendBufferIsNil() {
    AudioProcessing::eventStream().send(
        NuvraAudioEvent(std::nullopt, "PCMBuffer is nil", NuvraAudioEventLevel::warning));
}

}  // namespace

std::shared_ptr<PCMBuffer> AudioProcessing::createPCMBuffer(const SampleBuffer& sampleBuffer, bool logBufferInfo) {
    std::shared_ptr<PCMBuffer> fresh;
    return createPCMBuffer(sampleBuffer, logBufferInfo, fresh);
}

std::shared_ptr<PCMBuffer> AudioProcessing::createPCMBuffer(const SampleBuffer& sampleBuffer, bool logBufferInfo,
                                                            std::shared_ptr<PCMBuffer>& reusable) {
    const auto& description = sampleBuffer.formatDescription();
    if (!description) throw AudioProcessingError::noSampleBufferDescription();
    const std::int64_t n = sampleBuffer.numSamples();
    const AudioFormat format(*description);
    const bool inRange = n >= 0 && n <= std::numeric_limits<std::int32_t>::max();
    // A buffer still held elsewhere (a caller kept the last one) is left alone.
    const bool reuse = inRange && reusable && reusable.use_count() == 1 && reusable->format() == format &&
                       reusable->frameCapacity() >= static_cast<std::uint64_t>(n);
    try {
        if (!reuse) reusable = inRange ? PCMBuffer::make(format, static_cast<std::uint32_t>(n)) : nullptr;
    } catch (const std::bad_alloc&) {
        // Memory short of a buffer is the platform declining it: the delivery is dropped, capture goes on.
        reusable = nullptr;
    }
    auto buffer = reusable;
    if (!buffer) {
        sendBufferIsNil();
        return nullptr;
    }
    buffer->setFrameLength(static_cast<std::uint32_t>(n));
    // A failed copy leaves silence in the buffer; the design does not examine it.
    (void)sampleBuffer.copyPCMData(0, static_cast<std::int32_t>(n), buffer->mutableAudioBufferList());
    // The description is several hundred characters: build it only for a buffer that is described or
    // refused, not for every 10 ms delivery.
    const auto info = [&] { return generateBufferInfo(*buffer, *description, n, format); };
    if (logBufferInfo) eventStream().send(NuvraAudioEvent(std::nullopt, info(), NuvraAudioEventLevel::info));
    if (buffer->int16ChannelData().empty() && buffer->int32ChannelData().empty() && buffer->floatChannelData().empty())
        throw AudioProcessingError::noAudioSamples(info());
    return buffer;
}

std::optional<std::vector<float>> AudioProcessing::pcmBufferFloatData(const PCMBuffer& pcmBuffer) {
    std::vector<float> out;
    if (!pcmBufferFloatData(pcmBuffer, out)) return std::nullopt;
    return out;
}

bool AudioProcessing::pcmBufferFloatData(const PCMBuffer& pcmBuffer, std::vector<float>& out) {
    const std::uint32_t c = pcmBuffer.format().channelCount();
    const std::uint32_t f = pcmBuffer.frameLength();
    // Interleaved channels are read with the buffer's stride (1 for mono and non-interleaved data).
    const std::size_t stride = pcmBuffer.stride();
    const auto floats = pcmBuffer.floatChannelData();
    const auto int16 = pcmBuffer.int16ChannelData();
    const auto int32 = pcmBuffer.int32ChannelData();
    if (floats.empty() && int16.empty() && int32.empty()) {
        eventStream().send(NuvraAudioEvent(AudioProcessingError::noAudioSamples(std::nullopt)));
        return false;
    }
    // Sized once and written by index, so that the loops below vectorise.
    try {
        out.resize(std::size_t{c} * f);
    } catch (const std::exception&) {  // bad_alloc, or length_error beyond what a vector can hold
        sendBufferIsNil();
        return false;
    }
    if (!floats.empty()) {
        for (std::uint32_t ch = 0; ch < c; ++ch) {
            float* target = out.data() + std::size_t{ch} * f;
            const float* source = floats[ch];
            if (stride == 1) {
                std::copy_n(source, f, target);
            } else {
                for (std::uint32_t i = 0; i < f; ++i) target[i] = source[i * stride];
            }
        }
    } else if (!int16.empty()) {
        convertIntSamplesToFloat(int16, stride, f, out.data());
    } else {
        convertIntSamplesToFloat(int32, stride, f, out.data());
    }
    return true;
}

template <class T>
void AudioProcessing::convertIntSamplesToFloat(std::span<T* const> channels, std::size_t stride,
                                               std::uint32_t frameLength, float* out) {
    // Int32's largest value rounds to 2^31 as a float, so Int32 input lands in [-1, 1].
    const float scale = sizeof(T) == 2 ? 32767.0f : static_cast<float>(std::numeric_limits<std::int32_t>::max());
    for (T* const channel : channels) {
        const T* source = channel;
        if (stride == 1) {
            for (std::uint32_t i = 0; i < frameLength; ++i) out[i] = static_cast<float>(source[i]) / scale;
        } else {
            for (std::uint32_t i = 0; i < frameLength; ++i) out[i] = static_cast<float>(source[i * stride]) / scale;
        }
        out += frameLength;
    }
}

std::string AudioProcessing::generateBufferInfo(const PCMBuffer& pcmBuffer, const StreamDescription& sDescr,
                                                std::int64_t numSamples, const AudioFormat& avFmt) {
    auto has = [](bool present) { return present ? "has values" : "empty"; };
    return "    Buffer info:\n    Sample buffer format description: " + sDescr.description() +
           "\n    Sample buffer number of samples: " + std::to_string(numSamples) +
           "\n    Audio format: " + avFmt.settingsDescription() +
           "\n    PCM buffer channel count: " + std::to_string(pcmBuffer.format().channelCount()) +
           "\n    PCM buffer frame length: " + std::to_string(pcmBuffer.frameLength()) +
           "\n    PCM buffer audio buffer list: " + pcmBuffer.audioBufferList().description() +
           "\n    PCM buffer Int16 buffer: " + has(!pcmBuffer.int16ChannelData().empty()) +
           "\n    PCM buffer Int32 buffer: " + has(!pcmBuffer.int32ChannelData().empty()) +
           "\n    PCM buffer Float buffer: " + has(!pcmBuffer.floatChannelData().empty());
}

}  // namespace audrel
