/*
 * Checks how Converter turns PCM buffers of any format into 48 kHz mono float buffers. A counting
 * factory is passed to the Converter so each test can see how many platform converters it builds
 * and for which source formats. Buffers come from makeBuffer with a per-channel signal, and
 * samples() reads channel 0 of the mono result. Failures are observed as a
 * CoreAudioTapCaptureError of the convertError case. Some tests feed consecutive frame offsets so
 * that the output of several calls joins into one continuous signal.
 */
#include <gtest/gtest.h>

#include <vector>

#include "PcmSignal.h"
#include "capturing/system_audio/CoreAudioTapCaptureError.h"
#include "processing/Converter.h"

using audrel::Converter;
using audrel::CoreAudioTapCaptureError;
using audrel::platform::media::AudioConverter;
using audrel::platform::media::AudioFormat;
using audrel::platform::media::CommonFormat;
using audrel::platform::media::PCMBuffer;
using audrel::platform::media::SampleType;
using audrel::platform::media::StreamDescription;
using namespace pcm_signal;

namespace {

// Every result is compared against this format; a buffer already in it is handed back without any
// converter being built.
const AudioFormat kOutput(CommonFormat::float32, 48000, 1, false);
const AudioFormat kTapFormat(CommonFormat::int16, 44100, 2, true);
const AudioFormat kOtherFormat(CommonFormat::float32, 96000, 2, false);

// Counts the platform converters built and the formats they were built for.
struct CountingFactory {
    // Holds the source format of each build, in order, so its size is the number of builds and
    // back() is the latest. The returned lambda captures this, so the CountingFactory must outlive
    // the Converter using it, which declaring it first guarantees.
    std::vector<AudioFormat> builtFor;
    Converter::ConverterFactory factory() {
        return [this](const AudioFormat& from, const AudioFormat& to) {
            builtFor.push_back(from);
            return AudioConverter::make(from, to);
        };
    }
};

// Copies channel 0 only, which is the whole signal because every output is mono.
std::vector<float> samples(const PCMBuffer& buffer) {
    const float* data = buffer.floatChannelData()[0];
    return {data, data + buffer.frameLength()};
}

// True only for a convertError; false when nothing is thrown. Any other exception type propagates
// and fails the test.
bool failsWithConvertError(Converter& converter, const std::shared_ptr<PCMBuffer>& buffer) {
    try {
        converter.convertAudioBufferTo48kHz(buffer);
    } catch (const CoreAudioTapCaptureError& e) {
        return e == CoreAudioTapCaptureError::Case::convertError;
    }
    return false;
}

const Signal kSilence = [](std::uint32_t, std::uint64_t) { return 0.0; };

}  // namespace

// Expected build counts 1,1,2,3,3: a repeat of the current format reuses its converter, and
// returning to the tap format after the other one builds again, so only the latest converter is
// kept.
TEST(Converter, BuildsOneConverterPerRunOfTheSameFormatAndRebuildsOnEachChange) {
    CountingFactory counting;
    Converter converter(counting.factory());
    const std::vector<std::pair<AudioFormat, std::size_t>> calls = {
        {kTapFormat, 1}, {kTapFormat, 1}, {kOtherFormat, 2}, {kTapFormat, 3}, {kTapFormat, 3}};
    for (const auto& [format, builds] : calls) {
        auto out = converter.convertAudioBufferTo48kHz(makeBuffer(format, 480, kSilence));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->format(), kOutput);
        EXPECT_EQ(counting.builtFor.size(), builds);
        EXPECT_EQ(counting.builtFor.back(), format);
    }
}

TEST(Converter, ReturnsABufferAlreadyInTheOutputFormatItselfWhateverItsLength) {
    CountingFactory counting;
    Converter converter(counting.factory());
    // 20000 frames exceeds the 8192-frame cap seen when real conversion happens; a pass-through
    // buffer is not cut.
    for (std::uint32_t frames : {0u, 512u, 8192u, 20000u}) {
        auto in = makeBuffer(kOutput, frames, sine(1000, 48000, 0.5));
        EXPECT_EQ(converter.convertAudioBufferTo48kHz(in), in) << frames;
    }
    EXPECT_TRUE(counting.builtFor.empty());
}

TEST(Converter, MixesAStereo48kBufferDownToOneMonoBufferOfTheSameLength) {
    Converter converter;
    const AudioFormat stereo(CommonFormat::float32, 48000, 2, false);
    // Left is 0.25; right is -0.5 on even frames and 0.5 on odd ones. The mean is (0.25 - 0.5) / 2
    // = -0.125 at frame 0 and (0.25 + 0.5) / 2 = 0.375 at frame 1.
    auto out = converter.convertAudioBufferTo48kHz(
        makeBuffer(stereo, 4096, [](std::uint32_t c, std::uint64_t n) { return c == 0 ? 0.25 : n % 2 ? 0.5 : -0.5; }));
    ASSERT_EQ(out->frameLength(), 4096u);
    const auto mono = samples(*out);
    EXPECT_FLOAT_EQ(mono[0], -0.125f);
    EXPECT_FLOAT_EQ(mono[1], 0.375f);
}

TEST(Converter, FillsAllOf8192FramesFromALargerInputAndDeliversTheRestFirstNextTime) {
    Converter converter;
    const AudioFormat stereo(CommonFormat::float32, 48000, 2, true);
    const Signal ramp = [](std::uint32_t, std::uint64_t n) { return static_cast<double>(n) / 65536.0; };
    // 10000 frames in, but the output holds at most 8192; the other 1808 wait inside the
    // converter. Both channels carry the same ramp, so their average equals the ramp.
    auto first = converter.convertAudioBufferTo48kHz(makeBuffer(stereo, 10000, ramp));
    ASSERT_EQ(first->frameLength(), 8192u);
    auto got = samples(*first);
    // Releasing the first output lets the converter reuse that buffer for the second call.
    first.reset();
    auto second = converter.convertAudioBufferTo48kHz(makeBuffer(stereo, 1000, ramp, 10000));
    // 1808 held-back frames plus 1000 new ones gives 2808. The loop below checks the joined ramp
    // has no missing or repeated sample.
    ASSERT_EQ(second->frameLength(), 2808u);
    const auto rest = samples(*second);
    got.insert(got.end(), rest.begin(), rest.end());
    for (std::size_t n = 0; n < got.size(); ++n) ASSERT_FLOAT_EQ(got[n], static_cast<float>(n / 65536.0)) << n;
}

TEST(Converter, FailsOnEveryBufferOfAFormatThePlatformCannotConvertWithoutRetrying) {
    CountingFactory counting;
    Converter converter(counting.factory());
    // A float64 stream description that the platform converter cannot handle.
    StreamDescription doubles;
    doubles.sampleType = SampleType::float64;
    doubles.sampleRate = 44100;
    const AudioFormat unconvertible(doubles);
    auto buffer = PCMBuffer::make(unconvertible, 441);
    EXPECT_TRUE(failsWithConvertError(converter, buffer));
    EXPECT_TRUE(failsWithConvertError(converter, buffer));
    // The failed build is remembered for the format: the second buffer fails without calling the
    // factory again.
    EXPECT_EQ(counting.builtFor.size(), 1u);
    // A convertible format afterwards works again.
    EXPECT_NO_THROW(converter.convertAudioBufferTo48kHz(makeBuffer(kTapFormat, 441, kSilence)));
    EXPECT_EQ(counting.builtFor.size(), 2u);
}

TEST(Converter, FailsWhenTheFactoryRefusesAndWhenGivenNoBuffer) {
    // A factory returning an empty pointer counts as a conversion failure, just like a null input
    // buffer.
    Converter converter([](const AudioFormat&, const AudioFormat&) { return std::unique_ptr<AudioConverter>(); });
    EXPECT_TRUE(failsWithConvertError(converter, makeBuffer(kTapFormat, 441, kSilence)));
    EXPECT_TRUE(failsWithConvertError(converter, nullptr));
}

TEST(Converter, ReusesItsOutputBufferOnlyOnceTheCallerHasReleasedIt) {
    Converter converter;
    auto held = converter.convertAudioBufferTo48kHz(makeBuffer(kTapFormat, 4410, sine(1000, 44100, 0.5)));
    const auto heldSamples = samples(*held);
    auto next = converter.convertAudioBufferTo48kHz(makeBuffer(kTapFormat, 4410, kSilence, 4410));
    // While the caller still holds the first output, a second call must produce a separate buffer
    // and leave the held samples untouched.
    EXPECT_NE(next, held);
    EXPECT_EQ(samples(*held), heldSamples);
    const PCMBuffer* released = next.get();
    next.reset();
    // Once the second output is released, the third call hands back that same buffer object.
    EXPECT_EQ(converter.convertAudioBufferTo48kHz(makeBuffer(kTapFormat, 4410, kSilence, 8820)).get(), released);
}

TEST(Converter, ConvertsABufferListWrappedInPlace) {
    // Two channel buffers as a capture callback hands them over: the samples stay where they are.
    std::vector<float> left(441, 0.5f), right(441, -0.25f);
    audrel::platform::media::AudioBufferList list;
    // Each entry is one channel of 441 floats, 441 * 4 bytes, pointing into the vectors, so the
    // wrapped buffer reads them in place.
    list.buffers = {{1, 441 * 4, left.data()}, {1, 441 * 4, right.data()}};
    const AudioFormat split(CommonFormat::float32, 44100, 2, false);
    auto wrapped = PCMBuffer::wrap(split, list);
    ASSERT_TRUE(wrapped);
    Converter converter;
    std::vector<float> out;
    // The same 441 frames go in 20 times: 8820 frames at 44100 Hz give about 9600 output frames,
    // less what the resampler holds back.
    for (int call = 0; call < 20; ++call) {
        const auto converted = samples(*converter.convertAudioBufferTo48kHz(wrapped));
        out.insert(out.end(), converted.begin(), converted.end());
    }
    ASSERT_GT(out.size(), 4800u);
    // Past the filter's start-up the average of the two channels comes through unchanged.
    for (std::size_t n = 2400; n < out.size(); ++n) ASSERT_NEAR(out[n], 0.125f, 1e-4) << n;
}
