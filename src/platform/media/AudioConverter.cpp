/*
 * Turns PCM deliveries into one gapless mono 32-bit float stream at another rate. make() checks
 * both formats and creates a libsoxr resampler only when the rates differ. convert() pulls buffers
 * through the caller's input block, and stage() averages each buffer's channels into the float
 * staging area. The loop then either copies staged frames straight out or feeds them through the
 * resampler. The staging indices, inputEnded_ and drained_ persist between calls, so leftover
 * frames and resampler history carry over; nothing here clears the two flags once set.
 */
#include "platform/media/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>

#include "platform/media/Resampler.h"

namespace audrel::platform::media {

namespace {

// Enough for 85 ms of input at 48 kHz, so the usual 10 to 20 ms deliveries never grow it.
constexpr std::size_t kInitialStagingFrames = 4096;

// The channel count must be above zero because averageToMono reads channels[0] without a check.
// The rate must be finite and positive because convert divides the two rates to size its requests.
bool supportedInput(const AudioFormat& format) {
    const auto& d = format.streamDescription();
    return d.formatID == kLinearPCMFormatID && format.commonFormat() != CommonFormat::other && d.channelCount > 0 &&
           std::isfinite(d.sampleRate) && d.sampleRate > 0;
}

// Only mono float32 is accepted, since convert writes every result through the first float channel
// pointer alone.
bool supportedOutput(const AudioFormat& format) {
    const auto& d = format.streamDescription();
    return format.commonFormat() == CommonFormat::float32 && d.channelCount == 1 && std::isfinite(d.sampleRate) &&
           d.sampleRate > 0;
}

// Full scale of each sample type is 1.0; the channel average is folded into the same factor.
template <class T>
constexpr float fullScale() {
    // Dividing by 2^15 and 2^31 maps the most negative integer sample to exactly -1.0; float input
    // passes unscaled.
    if constexpr (std::is_same_v<T, std::int16_t>) return 1.0f / 32768.0f;
    if constexpr (std::is_same_v<T, std::int32_t>) return 1.0f / 2147483648.0f;
    return 1.0f;
}

template <class T>
void averageToMono(std::span<T* const> channels, std::size_t stride, std::size_t frames, float* out) {
    // k folds scaling and averaging into one multiply. For int16 stereo, k = 1/65536, so samples
    // 16384 and 16384 give 32768 * k = 0.5.
    const float k = fullScale<T>() / static_cast<float>(channels.size());
    const T* first = channels[0];
    // channels[1] == first + 1 confirms that the two channels sit side by side in one buffer,
    // which is how makeChannelPointers lays out interleaved data.
    if (channels.size() == 2 && stride == 2 && channels[1] == first + 1) {
        // Interleaved stereo, the usual case: one contiguous pass.
        for (std::size_t i = 0; i < frames; ++i)
            out[i] = (static_cast<float>(first[2 * i]) + static_cast<float>(first[2 * i + 1])) * k;
        return;
    }
    // The general path seeds out with channel 0, adds each further channel, then scales once.
    // Sample i of a channel is i * stride elements past its pointer, so the same loop walks both
    // interleaved and non-interleaved layouts.
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(first[i * stride]);
    for (std::size_t c = 1; c < channels.size(); ++c) {
        const T* channel = channels[c];
        for (std::size_t i = 0; i < frames; ++i) out[i] += static_cast<float>(channel[i * stride]);
    }
    for (std::size_t i = 0; i < frames; ++i) out[i] *= k;
}

// A null error pointer means the caller wants no details; the returned status alone then reports
// the failure.
void report(std::optional<PlatformError>* error, std::int64_t code, std::string description) {
    if (error) *error = PlatformError(std::string(kConverterErrorDomain), code, std::move(description));
}

}  // namespace

// Owns the libsoxr handle so that it is deleted exactly once, including when make() abandons a
// converter before building it.
struct AudioConverter::Resampler {
    soxr_t soxr = nullptr;
    ~Resampler() {
        if (soxr) soxr_delete(soxr);
    }
};

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
    if (!supportedInput(from) || !supportedOutput(to)) return nullptr;
    std::unique_ptr<Resampler> resampler;
    // With equal rates resampler_ stays empty, and convert copies staged frames directly without
    // adding delay.
    if (from.sampleRate() != to.sampleRate()) {
        resampler = std::make_unique<Resampler>();
        soxr_error_t failure = nullptr;
        resampler->soxr = makeResampler(from.sampleRate(), to.sampleRate(), &failure);
        // Either a reported error or a null handle declines the pair; the unique_ptr frees
        // whatever was made.
        if (failure || !resampler->soxr) return nullptr;
    }
    return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, std::move(resampler)));
}

// Staging starts at kInitialStagingFrames; stage() grows it only when leftover frames plus a
// delivery exceed that size.
AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<Resampler> resampler)
    : inputFormat_(from),
      outputFormat_(to),
      resampler_(std::move(resampler)),
      staging_(new float[kInitialStagingFrames]),
      stagingCapacity_(kInitialStagingFrames) {}

AudioConverter::~AudioConverter() = default;

bool AudioConverter::stage(const PCMBuffer& buffer) {
    // A buffer in any other format is refused before the staging area is touched, so the staged
    // frames survive.
    if (!(buffer.format() == inputFormat_)) return false;
    const std::size_t frames = buffer.frameLength();
    const std::size_t left = stagedEnd_ - stagedHead_;
    // Leftover frames move to the front first. For example, capacity 4096, head 4000 and end 4096
    // leave 96 frames, and a 480-frame delivery then fits after a memmove rather than a
    // reallocation.
    if (left + frames > stagingCapacity_) {
        // The new size is exactly the leftover frames plus this delivery; only the unread span is
        // carried over.
        std::unique_ptr<float[]> larger(new float[left + frames]);
        std::memcpy(larger.get(), staging_.get() + stagedHead_, left * sizeof(float));
        staging_ = std::move(larger);
        stagingCapacity_ = left + frames;
    } else if (stagedHead_ != 0) {
        std::memmove(staging_.get(), staging_.get() + stagedHead_, left * sizeof(float));
    }
    stagedHead_ = 0;
    stagedEnd_ = left;
    // An empty delivery still compacts and succeeds, leaving the staged span unchanged.
    if (frames == 0) return true;
    float* out = staging_.get() + left;
    switch (inputFormat_.commonFormat()) {
        case CommonFormat::int16: averageToMono(buffer.int16ChannelData(), buffer.stride(), frames, out); break;
        case CommonFormat::int32: averageToMono(buffer.int32ChannelData(), buffer.stride(), frames, out); break;
        case CommonFormat::float32: averageToMono(buffer.floatChannelData(), buffer.stride(), frames, out); break;
        case CommonFormat::other: return false;
    }
    stagedEnd_ += frames;
    return true;
}

ConverterOutputStatus AudioConverter::convert(PCMBuffer& output, std::optional<PlatformError>* error,
                                              InputBlock input) {
    // An empty float channel span means the output is not float32; this check also keeps the [0]
    // below in range.
    if (!(output.format() == outputFormat_) || output.floatChannelData().empty()) {
        report(error, converterError::badParameter, "the output buffer is not in the converter's output format");
        return ConverterOutputStatus::error;
    }
    float* out = output.floatChannelData()[0];
    const std::size_t capacity = output.frameCapacity();
    // Requests are sized from the rate ratio. From 44100 to 48000 with 480 output frames free, 480
    // * 0.91875 rounds up to 441 input frames.
    const double inputPerOutput = inputFormat_.sampleRate() / outputFormat_.sampleRate();
    std::size_t written = 0;
    ConverterOutputStatus status = ConverterOutputStatus::haveData;

    // The input block is asked at least once per call, also when input kept from an earlier call could
    // fill the output: otherwise a caller that offers one buffer per call would lose that buffer.
    bool asked = false;
    bool dry = false;
    while (written < capacity) {
        const bool empty = stagedHead_ == stagedEnd_;
        // Input is asked for when staging is empty, or once per call even with leftovers. After
        // noDataNow or endOfStream it is not asked again in this call.
        if (!inputEnded_ && !dry && (empty || !asked)) {
            asked = true;
            const double wanted = std::ceil(static_cast<double>(capacity - written) * inputPerOutput);
            ConverterInputStatus inputStatus = ConverterInputStatus::noDataNow;
            const PCMBuffer* buffer = input(static_cast<std::uint32_t>(std::min(wanted, 4294967295.0)), inputStatus);
            if (inputStatus == ConverterInputStatus::noDataNow) {
                dry = true;
            } else if (inputStatus == ConverterInputStatus::endOfStream) {
                inputEnded_ = true;
            } else if (inputStatus != ConverterInputStatus::haveData || buffer == nullptr || !stage(*buffer)) {
                output.setFrameLength(static_cast<std::uint32_t>(written));
                report(error, converterError::badParameter, "the input block gave no buffer in the input format");
                return ConverterOutputStatus::error;
            }
            // Loops back so the new state decides whether to ask again, copy or stop.
            continue;
        }
        // Reached only after noDataNow with nothing staged; the frames written so far stay in the
        // output.
        if (empty && dry) {
            status = ConverterOutputStatus::inputRanDry;
            break;
        }
        const std::size_t room = capacity - written;
        if (!resampler_) {
            // Same rate: the mono staging is already the output.
            const std::size_t n = std::min(room, stagedEnd_ - stagedHead_);
            if (n == 0) {  // input ended and nothing is left
                status = ConverterOutputStatus::endOfStream;
                break;
            }
            // Staged frames are already mono float, so a plain copy suffices; any surplus stays
            // staged for the next call.
            std::memcpy(out + written, staging_.get() + stagedHead_, n * sizeof(float));
            stagedHead_ += n;
            written += n;
            continue;
        }
        std::size_t used = 0;
        std::size_t made = 0;
        const bool flushing = stagedHead_ == stagedEnd_;  // only once the input has ended
        // Once a flush has come up short the engine holds nothing more, so every later call ends
        // here at once.
        if (flushing && drained_) {
            status = ConverterOutputStatus::endOfStream;
            break;
        }
        // A null input pointer tells libsoxr that the input has ended, so it emits the frames
        // still held in its filter. Otherwise it consumes up to the staged count and writes up to
        // room.
        const soxr_error_t failure =
            soxr_process(resampler_->soxr, flushing ? nullptr : staging_.get() + stagedHead_,
                         stagedEnd_ - stagedHead_, &used, out + written, room, &made);
        if (failure) {
            output.setFrameLength(static_cast<std::uint32_t>(written));
            report(error, converterError::resamplerFailed, std::string("resampling failed: ") + failure);
            return ConverterOutputStatus::error;
        }
        stagedHead_ += used;
        written += made;
        // A flush that leaves room unused has emptied the engine. A full output means more may
        // remain for the next call.
        if (flushing && made < room) drained_ = true;
        if (!flushing && used == 0 && made == 0) {
            // The engine takes no more for now; what is staged waits for the next call.
            status = ConverterOutputStatus::inputRanDry;
            break;
        }
    }
    // written never exceeds capacity, so setFrameLength cannot throw here.
    output.setFrameLength(static_cast<std::uint32_t>(written));
    return status;
}

}  // namespace audrel::platform::media
