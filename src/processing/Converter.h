#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/media/AudioConverter.h"
#include "platform/media/AudioFormat.h"
#include "platform/media/PCMBuffer.h"

namespace audrel {

// Turns the process tap's buffers, whatever their format, into 48000 Hz mono 32-bit float,
// non-interleaved. Keeps one platform converter and builds a new one only when the input format changes,
// so the resampling history runs on from one buffer to the next. Not locked: called on one serial queue.
class Converter {
public:
    // Builds a platform converter between two formats, or gives none when it cannot.
    using ConverterFactory = std::function<std::unique_ptr<platform::media::AudioConverter>(
        const platform::media::AudioFormat& from, const platform::media::AudioFormat& to)>;

    Converter();
    // For tests that count or refuse converter builds.
    explicit Converter(ConverterFactory factory);

    // The buffer in the output format: the input itself when it is already in that format, otherwise a
    // buffer of at most 8192 frames. Throws CoreAudioTapCaptureError (convertError) on any failure.
    // The returned buffer is reused for a later call once every holder has released it.
    std::shared_ptr<platform::media::PCMBuffer> convertAudioBufferTo48kHz(
        const std::shared_ptr<platform::media::PCMBuffer>& buffer);

private:
    const platform::media::AudioFormat& readOutputFormat();

    ConverterFactory factory_;
    std::unique_ptr<platform::media::AudioConverter> converter_;
    std::optional<platform::media::AudioFormat> outputFormat_;  // made on first read
    std::optional<platform::media::AudioFormat> lastInputFormat_;
    std::shared_ptr<platform::media::PCMBuffer> outputBuffer_;  // the last buffer handed out
};

}  // namespace audrel
