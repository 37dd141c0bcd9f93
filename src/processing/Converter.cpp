/*
 * Converts each incoming PCM buffer to 48 kHz mono float through one cached platform converter and
 * one reused output buffer. A buffer already in that format passes straight through. Otherwise the
 * converter is rebuilt only when the input format differs from the last one seen, and the input is
 * fed once through the converter's pull callback.
 */
#include "processing/Converter.h"

#include "capturing/system_audio/CoreAudioTapCaptureError.h"

namespace audrel {

namespace media = platform::media;

namespace {
constexpr std::uint32_t kOutputFrameCapacity = 8192;
constexpr double kOutputSampleRate = 48000;
}  // namespace

Converter::Converter() : Converter(&media::AudioConverter::make) {}

Converter::Converter(ConverterFactory factory) : factory_(std::move(factory)) {}

const media::AudioFormat& Converter::readOutputFormat() {
    // Float32, 48000 Hz, one channel, not interleaved, made once and then shared by every call.
    if (!outputFormat_) outputFormat_.emplace(media::CommonFormat::float32, kOutputSampleRate, 1, false);
    return *outputFormat_;
}

std::shared_ptr<media::PCMBuffer> Converter::convertAudioBufferTo48kHz(const std::shared_ptr<media::PCMBuffer>& buffer) {
    using Error = CoreAudioTapCaptureError;
    const media::AudioFormat& outputFormat = readOutputFormat();
    if (!buffer) throw Error(Error::Case::convertError);
    if (buffer->format() == outputFormat) return buffer;

    // A fresh 8192-frame buffer per call would cost more than the resampling of a 10 ms delivery, so the
    // last one is filled again once nobody holds it any more.
    if (!outputBuffer_ || outputBuffer_.use_count() > 1) {
        outputBuffer_ = media::PCMBuffer::make(outputFormat, kOutputFrameCapacity);
        if (!outputBuffer_) throw Error(Error::Case::convertError);
    }

    // The format is stored before the factory runs, so after a failed build a later buffer of the
    // same format throws at once without asking the factory again.
    if (!lastInputFormat_ || !(buffer->format() == *lastInputFormat_)) {
        lastInputFormat_ = buffer->format();
        converter_ = factory_(buffer->format(), outputFormat);
    }
    if (!converter_) throw Error(Error::Case::convertError);

    bool handedOver = false;
    std::optional<platform::PlatformError> failure;
    converter_->convert(*outputBuffer_, &failure,
                        [&](std::uint32_t, media::ConverterInputStatus& status) -> const media::PCMBuffer* {
                            if (handedOver) {
                                status = media::ConverterInputStatus::noDataNow;
                                return nullptr;
                            }
                            handedOver = true;
                            status = media::ConverterInputStatus::haveData;
                            return buffer.get();
                        });
    if (failure) throw Error(Error::Case::convertError);
    return outputBuffer_;
}

}  // namespace audrel
