#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "PcmSignal.h"
#include "processing/Converter.h"

using audrel::Converter;
using audrel::platform::media::AudioFormat;
using audrel::platform::media::CommonFormat;
using namespace pcm_signal;

namespace {

struct Converted {
    std::vector<float> out;
    std::uint64_t inputFrames = 0;
};

// Feeds `seconds` of `f` in 10 ms buffers and collects everything that comes out.
Converted convert(const AudioFormat& format, const Signal& f, double seconds) {
    Converter converter;
    Converted run;
    const auto chunk = static_cast<std::uint32_t>(format.sampleRate() / 100);
    const auto total = static_cast<std::uint64_t>(seconds * format.sampleRate());
    for (; run.inputFrames < total; run.inputFrames += chunk) {
        auto out = converter.convertAudioBufferTo48kHz(makeBuffer(format, chunk, f, run.inputFrames));
        const float* data = out->floatChannelData()[0];
        run.out.insert(run.out.end(), data, data + out->frameLength());
    }
    return run;
}

// The resampler holds back up to about 21 ms of output; skip its start-up before judging the signal.
constexpr double kMaxDelay = 0.025 * 48000;
constexpr std::size_t kSettle = 2400;

}  // namespace

TEST(ConversionQuality, A1000HzSineAt44100StereoInt16ComesOutAs1000HzAt48000MonoWithoutGaps) {
    const AudioFormat tap(CommonFormat::int16, 44100, 2, true);
    const Converted run = convert(tap, sine(1000, 44100, 0.5), 20.0);
    const double expected = static_cast<double>(run.inputFrames) * 48000 / 44100;
    // Every input frame becomes output, except what the resampler still holds back.
    EXPECT_LE(static_cast<double>(run.out.size()), expected);
    EXPECT_GE(static_cast<double>(run.out.size()), expected - kMaxDelay);

    const std::span<const float> steady(run.out.data() + kSettle, run.out.size() - kSettle);
    EXPECT_NEAR(zeroCrossingFrequency(steady, 48000), 1000.0, 0.01);
    // One fitted sine over all 20 s: a lost or repeated sample anywhere would shift the phase of
    // everything after it by 7.5 degrees, far above the residual allowed here.
    const SineFit fit = fitSine(steady, 1000, 48000);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.005);
    EXPECT_LT(fit.maxResidual, 1e-3);
}

TEST(ConversionQuality, ATone44100CannotMirrorAboveItsNyquistIntoThe48000Band) {
    // Raising the rate opens 22050 to 24000 Hz: a 21500 Hz input tone mirrors to 22600 Hz there unless the
    // filter stops it, and a 1000 Hz tone beside it must pass untouched.
    const AudioFormat tap(CommonFormat::int16, 44100, 2, true);
    const Signal f = [high = sine(21500, 44100, 0.4), low = sine(1000, 44100, 0.4)](std::uint32_t c, std::uint64_t n) {
        return high(c, n) + low(c, n);
    };
    const Converted run = convert(tap, f, 2.0);
    const std::span<const float> steady(run.out.data() + kSettle, run.out.size() - kSettle);
    EXPECT_NEAR(fitSine(steady, 1000, 48000).amplitude, 0.4, 0.004);
    const double mirrored = fitSine(steady, 44100 - 21500, 48000).amplitude;
    EXPECT_LT(20 * std::log10(mirrored / 0.4), -90.0) << "mirror amplitude " << mirrored;
}

struct FormatCase {
    CommonFormat type;
    double rate;
    std::uint32_t channels;
    bool interleaved;
};

class EveryInputFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(EveryInputFormat, ComesOutAsTheChannelAverageAt48000Mono) {
    const auto& p = GetParam();
    const AudioFormat format(p.type, p.rate, p.channels, p.interleaved);
    // Channels carry a 1000 Hz sine plus a 3000 Hz tone of opposite sign on each side: only a true
    // average of the channels cancels the second tone.
    const Signal f = [&, main = sine(1000, p.rate, 0.4), side = sine(3000, p.rate, 0.3)](std::uint32_t c, std::uint64_t n) {
        return main(c, n) + (p.channels == 1 ? 0.0 : (c == 0 ? 1 : -1) * side(c, n));
    };
    // At low input rates the engine's blocks span more time, and so does what it holds back.
    const Converted run = convert(format, f, 1.0);
    const double expected = static_cast<double>(run.inputFrames) * 48000 / p.rate;
    EXPECT_LE(static_cast<double>(run.out.size()), expected + 1);
    EXPECT_GE(static_cast<double>(run.out.size()), expected - 2 * kMaxDelay);
    const std::span<const float> steady(run.out.data() + 2 * kSettle, run.out.size() - 2 * kSettle);
    const SineFit fit = fitSine(steady, 1000, 48000);
    EXPECT_NEAR(fit.amplitude, 0.4, 0.004);
    EXPECT_LT(fit.maxResidual, 2e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EveryInputFormat,
    testing::Values(FormatCase{CommonFormat::int16, 44100, 2, true}, FormatCase{CommonFormat::int16, 44100, 2, false},
                    FormatCase{CommonFormat::int16, 16000, 1, true}, FormatCase{CommonFormat::int32, 48000, 2, true},
                    FormatCase{CommonFormat::int32, 96000, 2, false}, FormatCase{CommonFormat::int32, 22050, 1, false},
                    FormatCase{CommonFormat::float32, 44100, 2, true}, FormatCase{CommonFormat::float32, 48000, 2, false},
                    FormatCase{CommonFormat::float32, 48000, 1, true}, FormatCase{CommonFormat::float32, 32000, 1, false}),
    [](const testing::TestParamInfo<FormatCase>& info) {
        const auto& p = info.param;
        const char* type = p.type == CommonFormat::int16 ? "Int16" : p.type == CommonFormat::int32 ? "Int32" : "Float32";
        return std::string(type) + "_" + std::to_string(static_cast<int>(p.rate)) + "_" +
               (p.channels == 1 ? "Mono" : "Stereo") + (p.interleaved ? "Interleaved" : "Split");
    });
