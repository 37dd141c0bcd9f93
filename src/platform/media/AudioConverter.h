#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/capture/PlatformError.h"
#include "platform/media/AudioFormat.h"
#include "platform/media/PCMBuffer.h"

namespace audrel::platform::media {

// What an input block answers when the converter asks it for input.
enum class ConverterInputStatus : std::int32_t {
    haveData = 0,     // the returned buffer holds input
    noDataNow = 1,    // nothing for now; the call ends with what it could make
    endOfStream = 2,  // nothing ever again; the converter drains its history
};

// How a conversion call ended.
enum class ConverterOutputStatus : std::int32_t {
    haveData = 0,     // the output buffer is full
    inputRanDry = 1,  // the input block had nothing more for now; the output holds what could be made
    endOfStream = 2,  // the input ended and everything has been drained
    error = 3,        // see the error argument
};

// Domain and codes of the errors a conversion reports.
inline constexpr std::string_view kConverterErrorDomain = "audrel.media.converter";
namespace converterError {
inline constexpr std::int64_t badParameter = -50;     // output or input buffer not in the converter's formats
inline constexpr std::int64_t resamplerFailed = -51;  // the resampling engine reported an error
}  // namespace converterError

// A borrowed callable: handing a lambda to convert() allocates nothing. Valid only while the callable lives.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
    FunctionRef(F&& f)  // NOLINT: converts from any callable, like std::function
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// Converts linear PCM of any sample rate, sample type (16- or 32-bit integer, 32-bit float), channel
// count and layout to mono 32-bit float at the output format's rate. Channels are averaged to mono first,
// then the one channel is resampled (libsoxr at high quality, 20-bit, minimum phase; see Resampler.h).
// With 10 ms deliveries at 44.1 kHz the output of a call holds all of its input but the last 11 to 65
// frames (at most 1.4 ms), which come out with the next call.
//
// Stateful between calls: the resampling history carries over, and input that did not fit into the
// output buffer is kept (copied) and comes out first in the next call, so consecutive calls make one
// gapless stream. Not locked: one caller at a time.
class AudioConverter {
public:
    // Asked for input with the number of frames the converter would like; sets the status and, with
    // haveData, returns a buffer in the converter's input format. The buffer need stay valid only until
    // the block returns to the converter's next step: whatever is kept is copied.
    using InputBlock = FunctionRef<const PCMBuffer*(std::uint32_t packetCount, ConverterInputStatus& status)>;

    // Null when the platform cannot convert between the two: `from` not linear PCM of a supported sample
    // type, no channels or no positive rate; `to` not mono 32-bit float at a positive rate.
    static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const AudioFormat& inputFormat() const { return inputFormat_; }
    const AudioFormat& outputFormat() const { return outputFormat_; }

    // Fills `output` from its start, as far as its capacity allows, and sets its frame length to the frames
    // written. Asks `input` for input while it needs some, and at least once per call until the input ends. On `error` the reason goes to `*error` (when
    // given); a failing input buffer is dropped whole.
    ConverterOutputStatus convert(PCMBuffer& output, std::optional<PlatformError>* error, InputBlock input);

private:
    struct Resampler;
    AudioConverter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<Resampler> resampler);
    // Appends the average of the buffer's channels to the staging area; false when the buffer is not in
    // the input format.
    bool stage(const PCMBuffer& buffer);

    AudioFormat inputFormat_;
    AudioFormat outputFormat_;
    std::unique_ptr<Resampler> resampler_;  // none when the rates are equal: the samples are copied through
    std::unique_ptr<float[]> staging_;      // mono input not yet resampled: [stagedHead_, stagedEnd_)
    std::size_t stagingCapacity_ = 0;
    std::size_t stagedHead_ = 0;
    std::size_t stagedEnd_ = 0;
    bool inputEnded_ = false;
    bool drained_ = false;
};

}  // namespace audrel::platform::media
