/*
 * These tests cover AudioConverter, which turns linear PCM of a known sample type into mono
 * float32 at 48 kHz. AudioConverter::make checks the pair of formats and returns null if it
 * refuses them. convert fills the output buffer by pulling input through a callback: the callback
 * sets a ConverterInputStatus and returns a buffer, or null when it has none. convert keeps frames
 * it has not yet emitted between calls, and reports through its result whether input ran dry, the
 * stream ended, or an error occurred.
 */
#include <gtest/gtest.h>

#include <vector>

#include "PcmSignal.h"
#include "platform/media/AudioConverter.h"

using namespace audrel::platform::media;
using pcm_signal::makeBuffer;
using pcm_signal::sine;

namespace {

const AudioFormat kMono48k(CommonFormat::float32, 48000, 1, false);
const AudioFormat kTap(CommonFormat::int16, 44100, 2, true);

// Only type, rate and channel count are set, so each refused case can spoil one field (formatID, a
// zero rate, zero channels) and leave the rest at their defaults.
StreamDescription describe(SampleType type, double rate, std::uint32_t channels) {
    StreamDescription d;
    d.sampleType = type;
    d.sampleRate = rate;
    d.channelCount = channels;
    return d;
}

}  // namespace

TEST(AudioConverter, IsMadeOnlyBetweenLinearPcmOfAKnownSampleTypeAndMonoFloat) {
    StreamDescription notPcm = describe(SampleType::int16, 44100, 2);
    notPcm.formatID = 0x61616320;  // 'aac '
    // The refused pairs are a float64 source, a non-PCM source, zero channels, a zero rate, a
    // stereo output and an int16 output; an output of anything but mono float is refused.
    const std::vector<std::pair<AudioFormat, AudioFormat>> refused = {
        {AudioFormat(describe(SampleType::float64, 44100, 2)), kMono48k},
        {AudioFormat(notPcm), kMono48k},
        {AudioFormat(describe(SampleType::int16, 44100, 0)), kMono48k},
        {AudioFormat(describe(SampleType::int16, 0, 2)), kMono48k},
        {kTap, AudioFormat(CommonFormat::float32, 48000, 2, false)},
        {kTap, AudioFormat(CommonFormat::int16, 48000, 1, false)},
    };
    for (const auto& [from, to] : refused)
        EXPECT_EQ(AudioConverter::make(from, to), nullptr) << from.streamDescription().description();
    EXPECT_NE(AudioConverter::make(kTap, kMono48k), nullptr);
    // Six channels of int32 at 8 kHz are accepted, so channel count and rate are not limited to
    // kTap's.
    EXPECT_NE(AudioConverter::make(AudioFormat(describe(SampleType::int32, 8000, 6)), kMono48k), nullptr);
}

TEST(AudioConverter, DrainsItsHistoryWhenTheInputEnds) {
    auto converter = AudioConverter::make(kTap, kMono48k);
    auto in = makeBuffer(kTap, 4410, sine(1000, 44100, 0.5));
    auto out = PCMBuffer::make(kMono48k, 8192);
    std::size_t total = 0;
    int asked = 0;
    // The callback hands over the 4410 frames on the first ask and reports endOfStream from then
    // on.
    auto status = converter->convert(*out, nullptr, [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
        s = asked++ == 0 ? ConverterInputStatus::haveData : ConverterInputStatus::endOfStream;
        return asked == 1 ? in.get() : nullptr;
    });
    // One call is enough: the 8192-frame output holds the 4800 frames that 0.1 s gives at 48 kHz
    // (4410 / 44100 × 48000).
    total += out->frameLength();
    EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
    // 100 ms in, exactly 100 ms out once everything held back has come out.
    EXPECT_EQ(total, 4800u);
    // A call after the end emits no frames and still reports endOfStream, so nothing was left held
    // back.
    status = converter->convert(*out, nullptr, [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
        s = ConverterInputStatus::endOfStream;
        return nullptr;
    });
    EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
    EXPECT_EQ(out->frameLength(), 0u);
}

TEST(AudioConverter, ReportsAnErrorForBuffersNotInItsFormats) {
    auto converter = AudioConverter::make(kTap, kMono48k);
    // Mono input against kTap's two channels gives badParameter.
    auto wrongInput = makeBuffer(AudioFormat(CommonFormat::int16, 44100, 1, true), 441, sine(1000, 44100, 0.5));
    auto out = PCMBuffer::make(kMono48k, 8192);
    auto block = [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
        s = ConverterInputStatus::haveData;
        return wrongInput.get();
    };
    std::optional<audrel::platform::PlatformError> error;
    EXPECT_EQ(converter->convert(*out, &error, block), ConverterOutputStatus::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), converterError::badParameter);

    error.reset();
    // Only the rate (44100 instead of 48000) differs from kMono48k; here the test checks only that
    // an error is set.
    auto wrongOutput = PCMBuffer::make(AudioFormat(CommonFormat::float32, 44100, 1, false), 8192);
    EXPECT_EQ(converter->convert(*wrongOutput, &error, block), ConverterOutputStatus::error);
    EXPECT_TRUE(error);
}

// The rate stays the same and the output holds 100 frames, so the 250 input frames come out as 100
// and 100, then 50. Input is offered only on the first ask of the first call. Calls 1 and 2 still
// ask once each, and call 2 reports inputRanDry when only 50 frames remain.
TEST(AudioConverter, AsksForInputAtLeastOncePerCallAndReportsWhenItRanDry) {
    const AudioFormat stereo48k(CommonFormat::float32, 48000, 2, true);
    auto converter = AudioConverter::make(stereo48k, kMono48k);
    auto out = PCMBuffer::make(kMono48k, 100);
    auto in = makeBuffer(stereo48k, 250, sine(1000, 48000, 0.5));
    std::vector<int> asks;
    for (int call = 0; call < 3; ++call) {
        int asked = 0;
        const auto status = converter->convert(*out, nullptr, [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
            s = asked++ == 0 && call == 0 ? ConverterInputStatus::haveData : ConverterInputStatus::noDataNow;
            return s == ConverterInputStatus::haveData ? in.get() : nullptr;
        });
        asks.push_back(asked);
        EXPECT_EQ(status, call < 2 ? ConverterOutputStatus::haveData : ConverterOutputStatus::inputRanDry) << call;
        EXPECT_EQ(out->frameLength(), call < 2 ? 100u : 50u) << call;
    }
    EXPECT_EQ(asks, (std::vector<int>{1, 1, 1}));
}
