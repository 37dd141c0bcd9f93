/*
 * Tests the float text formatter, then the AudioProcessing conversion from sample buffers to PCM
 * buffers and from PCM buffers to float arrays. Before each conversion test, a fixture subscribes
 * to the shared event stream and records every event, so each test can check which info, warning
 * or error messages a call sends. The cases cover missing format descriptions, buffers the
 * platform declines or cannot allocate, scaling of integer samples, channel order, zero frames,
 * reuse of a caller-held buffer, and long deliveries that reach both the vectorised part and the
 * remainder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "audio_processing/FloatText.h"

using audrel::floatText;

// Each case checks the exact text. Integral values keep a ".0", very small or large magnitudes
// switch to exponent form such as 1e-07 and 1e+10, and the infinities and NaN are written as inf,
// -inf and nan.
TEST(FloatTextTest, WritesTheShortestRoundTripDecimalWithAtLeastOneFractionDigit) {
    const std::pair<float, const char*> cases[] = {
        {0.0f, "0.0"},       {-0.0f, "-0.0"},     {0.25f, "0.25"},   {-0.0123f, "-0.0123"}, {1.0f, "1.0"},
        {100.0f, "100.0"},   {0.1f, "0.1"},       {1e-07f, "1e-07"}, {1e10f, "1e+10"},
        {std::numeric_limits<float>::infinity(), "inf"}, {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    // Streams the expected text into the failure message, so a failing case names itself.
    for (const auto& [value, text] : cases) EXPECT_EQ(floatText(value), text) << text;
}

TEST(FloatTextTest, EveryTextReadsBackAsTheSameFloat) {
    // The values include the largest finite float, the smallest normal float and 2^24, so reading
    // each text back with std::stof checks the round trip at the edges of the float range.
    for (float v : {0.3f, -1.0000305f, 3.4028235e38f, 1.17549435e-38f, 0.333333343f, 16777216.0f}) {
        EXPECT_EQ(std::stof(floatText(v)), v) << floatText(v);
    }
}

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio_processing/AudioProcessing.h"

using audrel::AudioProcessing;
using audrel::AudioProcessingError;
using audrel::NuvraAudioEvent;
using audrel::NuvraAudioEventLevel;
using namespace audrel::platform::media;

namespace {

class AudioProcessingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the returned Cancellable in the fixture for the whole test; each event sent
        // meanwhile is appended to events.
        subscription = AudioProcessing::eventStream().sink([this](const NuvraAudioEvent& e) { events.push_back(e); });
    }
    // Wraps samples in a SampleBuffer with the given layout, converts it without asking for a
    // description event, and returns the float data. If the buffer is null or has no float data, a
    // failure is recorded and an empty vector is returned, so callers can compare with expected
    // vectors without crashing.
    template <class T>
    std::vector<float> convert(std::vector<T> samples, std::uint32_t channels = 1, bool interleaved = true) {
        auto pcm = AudioProcessing::createPCMBuffer(
            SampleBuffer::fromSamples<T>(samples, channels, interleaved), false);
        EXPECT_NE(pcm, nullptr);
        // Stops before dereferencing a null buffer; the EXPECT above has already recorded the
        // failure.
        if (!pcm) return {};
        auto out = AudioProcessing::pcmBufferFloatData(*pcm);
        EXPECT_TRUE(out.has_value());
        return out.value_or(std::vector<float>{});
    }

    std::vector<NuvraAudioEvent> events;
    audrel::platform::Cancellable subscription;
};

// A missing format description must throw noSampleBufferDescription before any event is sent,
// which is why events is checked to be empty afterwards.
TEST_F(AudioProcessingTest, ASampleBufferWithoutFormatDescriptionFailsAndSendsNothing) {
    const SampleBuffer noFormat(std::nullopt, 10, {});
    try {
        AudioProcessing::createPCMBuffer(noFormat, true);
        // Reached only if createPCMBuffer returned instead of throwing.
        FAIL() << "expected a failure";
    } catch (const AudioProcessingError& e) {
        EXPECT_EQ(e, AudioProcessingError::noSampleBufferDescription());
    }
    EXPECT_TRUE(events.empty());
}

// With the flag false no event is sent. With it true, exactly one info event without a key is
// sent, and its text starts with the buffer info header.
TEST_F(AudioProcessingTest, TheBufferDescriptionIsSentOnlyWhenAskedForAndNamesEveryPart) {
    const std::vector<float> samples{0.5f, -0.5f};
    const auto sample = SampleBuffer::fromSamples<float>(samples);
    ASSERT_NE(AudioProcessing::createPCMBuffer(sample, false), nullptr);
    EXPECT_TRUE(events.empty());
    ASSERT_NE(AudioProcessing::createPCMBuffer(sample, true), nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, NuvraAudioEventLevel::info);
    EXPECT_EQ(events[0].key, std::nullopt);
    const std::string& text = events[0].message;
    EXPECT_EQ(text.rfind("    Buffer info:\n    Sample buffer format description: {", 0), 0u) << text;
    // Each expected line is searched from just past the previous match, so the lines must appear
    // in this order. Setting at to found + 1 lets a line's leading newline be the previous line's
    // trailing one.
    std::size_t at = 0;
    // "bytes 8" is 2 float samples at 4 bytes each; the Int16 and Int32 buffers are expected empty
    // because the data is float.
    for (const char* line : {"\n    Sample buffer number of samples: 2\n", "\n    Audio format: [",
                             "\n    PCM buffer channel count: 1\n", "\n    PCM buffer frame length: 2\n",
                             "\n    PCM buffer audio buffer list: buffers: 1, first buffer: channels 1, bytes 8, data 0x",
                             "\n    PCM buffer Int16 buffer: empty\n", "\n    PCM buffer Int32 buffer: empty\n",
                             "\n    PCM buffer Float buffer: has values"}) {
        const auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << text;
        at = found + 1;
    }
    // The description must end without a trailing newline.
    EXPECT_NE(text.back(), '\n');
}

// Double samples give a buffer without channel data. The description event is sent first, and the
// thrown noAudioSamples error must carry that same text.
TEST_F(AudioProcessingTest, ABufferWithoutChannelDataSendsItsDescriptionThenFails) {
    const std::vector<double> samples{0.25, 0.5};
    try {
        AudioProcessing::createPCMBuffer(SampleBuffer::fromSamples<double>(samples), true);
        FAIL() << "expected a failure";
    } catch (const AudioProcessingError& e) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(e, AudioProcessingError::noAudioSamples(events[0].message));
    }
}

TEST_F(AudioProcessingTest, APCMBufferThePlatformDeclinesGivesAWarningAndNoBuffer) {
    // A compressed format makes the platform decline a PCM buffer; the call must return null with
    // one warning rather than throw.
    StreamDescription compressed;
    compressed.formatID = 0x61616320;  // 'aac '
    const SampleBuffer sample(compressed, 4, {std::vector<std::byte>(16)});
    EXPECT_EQ(AudioProcessing::createPCMBuffer(sample, true), nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], NuvraAudioEvent(std::nullopt, "PCMBuffer is nil", NuvraAudioEventLevel::warning));
}

// 65536 channels of 2^30 - 1 float frames, one buffer each: every buffer fits a 32-bit byte size, but
// together they are 256 TiB, more than the address space, so the allocation fails on any machine.
StreamDescription unallocatable() {
    // Only the channel count and layout change from the defaults; the frame count comes from each
    // caller.
    StreamDescription d;
    d.channelCount = 65536;
    d.interleaved = false;
    return d;
}
// 1073741823 frames × 4 bytes = 4294967292, just under 2^32, so each buffer passes the 32-bit size
// check and only the total allocation fails.
constexpr std::int64_t kUnallocatableFrames = (std::int64_t{1} << 30) - 1;

TEST_F(AudioProcessingTest, ASampleBufferTooLargeToAllocateIsDeclinedWithAWarning) {
    const SampleBuffer huge(unallocatable(), kUnallocatableFrames, {});
    std::shared_ptr<PCMBuffer> pcm;
    // A failed allocation must become a null result with a warning, not an exception.
    EXPECT_NO_THROW(pcm = AudioProcessing::createPCMBuffer(huge, true));
    EXPECT_EQ(pcm, nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], NuvraAudioEvent(std::nullopt, "PCMBuffer is nil", NuvraAudioEventLevel::warning));
    // The next buffer is handled as usual.
    EXPECT_EQ(convert<float>({0.5f}), std::vector<float>{0.5f});
}

TEST_F(AudioProcessingTest, ABufferBeyondA32BitByteSizeIsDeclined) {
    StreamDescription mono;
    // At 4 bytes per frame, 2^30 frames need 2^32 bytes, one more than UINT32_MAX; 4 frames need
    // 16 bytes and succeed.
    EXPECT_EQ(PCMBuffer::make(AudioFormat(mono), 1u << 30), nullptr);  // 4 GiB: one byte too many
    EXPECT_NE(PCMBuffer::make(AudioFormat(mono), 4), nullptr);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds are detected through GCC's macros or Clang's __has_feature, so the allocation
// test below can be skipped where the sanitizer's allocator would end the process.
constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif
#else
constexpr bool kSanitizedAllocator = false;
#endif

TEST_F(AudioProcessingTest, FloatsTooManyToAllocateYieldNothingAndAWarning) {
    if (kSanitizedAllocator) GTEST_SKIP() << "a sanitizer's allocator ends the process where new would throw";
    // A view of 65536 int16 channels of 2^31 - 1 frames: the float copy would need 512 TiB. The samples
    // are never read, since the copy cannot be made.
    std::int16_t sample = 0;
    AudioBufferList list;
    // A byte size of UINT32_MAX - 1 gives 2^31 - 1 int16 frames per view, and every view shares
    // the address of one local sample.
    list.buffers.assign(65536, AudioBufferView{1, UINT32_MAX - 1, &sample});
    StreamDescription d = unallocatable();
    d.sampleType = SampleType::int16;
    // Wrapping the views must succeed, so any failure can come only from the float copy.
    const auto pcm = PCMBuffer::wrap(AudioFormat(d), list);
    ASSERT_NE(pcm, nullptr);
    std::optional<std::vector<float>> floats;
    // The failed float allocation must give nullopt and one warning, not an escaping exception.
    EXPECT_NO_THROW(floats = AudioProcessing::pcmBufferFloatData(*pcm));
    EXPECT_EQ(floats, std::nullopt);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], NuvraAudioEvent(std::nullopt, "PCMBuffer is nil", NuvraAudioEventLevel::warning));
}

// Int16 samples are divided by 32767, so 32767 gives 1.0 and -32768 gives slightly below -1. For
// int32, -2147483648 / 2147483647 gives exactly -1.0 in float, since both operands become ±2^31.
TEST_F(AudioProcessingTest, IntegerSamplesAreScaledToFloat) {
    const auto int16 = convert<std::int16_t>({32767, 0, -32768});
    ASSERT_EQ(int16.size(), 3u);
    EXPECT_EQ(int16[0], 1.0f);
    EXPECT_EQ(int16[1], 0.0f);
    EXPECT_FLOAT_EQ(int16[2], -32768.0f / 32767.0f);
    EXPECT_EQ(convert<std::int32_t>({2147483647, 0, -2147483647 - 1}), (std::vector<float>{1.0f, 0.0f, -1.0f}));
}

// Non-interleaved input is already channel after channel. Interleaved pairs (1,-1), (2,-2), (3,-3)
// must come out as all of channel one, then all of channel two.
TEST_F(AudioProcessingTest, StereoIsReturnedChannelAfterChannel) {
    const std::vector<float> expected{1, 2, 3, -1, -2, -3};
    EXPECT_EQ(convert<float>({1, 2, 3, -1, -2, -3}, 2, false), expected);
    // Interleaved frames are read with the buffer's stride, so the order is the same.
    EXPECT_EQ(convert<float>({1, -1, 2, -2, 3, -3}, 2, true), expected);
    // Interleaved int16 {32767, 0, 0, 32767} gives channel one {1, 0}, then channel two {0, 1}.
    EXPECT_EQ(convert<std::int16_t>({32767, 0, 0, 32767}, 2, true), (std::vector<float>{1, 0, 0, 1}));
}

// Zero frames is not an error: the result is an empty vector and no event is sent.
TEST_F(AudioProcessingTest, ABufferWithZeroFramesYieldsAnEmptyArray) {
    EXPECT_TRUE(convert<float>({}).empty());
    EXPECT_TRUE(events.empty());
}

// A float64 buffer has none of the int16, int32 or float channel data the reader looks for. The
// test expects nullopt and one error event with an empty buffer description.
TEST_F(AudioProcessingTest, ABufferWithoutSampleDataYieldsNothingAndAnErrorEvent) {
    StreamDescription wide;
    wide.sampleType = SampleType::float64;
    auto pcm = PCMBuffer::make(AudioFormat(wide), 2);
    ASSERT_NE(pcm, nullptr);
    EXPECT_EQ(AudioProcessing::pcmBufferFloatData(*pcm), std::nullopt);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Buffer has no audio samples: ");
    EXPECT_EQ(events[0].key, "noAudioSamples(bufferInfo: nil)");
    EXPECT_EQ(events[0].level, NuvraAudioEventLevel::error);
}

TEST_F(AudioProcessingTest, AReusableBufferIsRefilledOnlyWhenNobodyElseHoldsItAndItFits) {
    std::shared_ptr<PCMBuffer> reusable;
    const std::vector<std::int16_t> four{1, 2, 3, 4};
    // Passing reusable lets createPCMBuffer keep the returned buffer there for later calls.
    auto first = AudioProcessing::createPCMBuffer(SampleBuffer::fromSamples<std::int16_t>(four), false, reusable);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, reusable);
    // Still held by the caller: a new buffer, so that the held one keeps its samples.
    auto second = AudioProcessing::createPCMBuffer(SampleBuffer::fromSamples<std::int16_t>(four), false, reusable);
    // The buffer the caller still holds must keep its fourth sample, 4.
    EXPECT_NE(second, first);
    EXPECT_EQ(first->int16ChannelData()[0][3], 4);
    first.reset();
    second.reset();
    // Both outside references are dropped, so reusable is now the only holder and may be refilled.
    const PCMBuffer* held = reusable.get();
    // Fewer frames of the same format reuse it; a larger delivery or another format does not.
    const std::vector<std::int16_t> two{7, 8};
    auto refilled = AudioProcessing::createPCMBuffer(SampleBuffer::fromSamples<std::int16_t>(two), false, reusable);
    EXPECT_EQ(refilled.get(), held);
    EXPECT_EQ(refilled->frameLength(), 2u);
    // floats starts as nine copies of 5.0; a successful read must replace them with exactly the
    // two converted samples.
    std::vector<float> floats(9, 5.0f);
    ASSERT_TRUE(AudioProcessing::pcmBufferFloatData(*refilled, floats));
    EXPECT_EQ(floats, (std::vector<float>{7.0f / 32767.0f, 8.0f / 32767.0f}));
    refilled.reset();
    // Eight frames exceed the four frames the held buffer was made for, so a different buffer must
    // come back.
    const std::vector<std::int16_t> eight(8, 1);
    EXPECT_NE(AudioProcessing::createPCMBuffer(SampleBuffer::fromSamples<std::int16_t>(eight), false, reusable).get(),
              held);
    const std::vector<float> asFloat{0.5f};
    // A float delivery differs in format from the int16 buffer, so a float32 buffer must be
    // returned.
    auto other = AudioProcessing::createPCMBuffer(SampleBuffer::fromSamples<float>(asFloat), false, reusable);
    EXPECT_EQ(other->format().commonFormat(), CommonFormat::float32);
    // Neither reuse nor replacement sends any event.
    EXPECT_TRUE(events.empty());
}

TEST_F(AudioProcessingTest, LongDeliveriesOfEveryTypeConvertLikeSampleBySample) {
    // Lengths around the vector width, so that both the vectorised part and the remainder are checked.
    for (const std::size_t n : {1u, 7u, 16u, 37u, 512u}) {
        std::vector<std::int16_t> int16(n);
        std::vector<std::int32_t> int32(n);
        std::vector<float> expected16(n), expected32(n), floats(n);
        for (std::size_t i = 0; i < n; ++i) {
            // i * 977 % 65536 - 32768 spreads the samples over the whole int16 range, starting at
            // -32768 for i = 0.
            int16[i] = static_cast<std::int16_t>(static_cast<int>(i * 977 % 65536) - 32768);
            // The product is truncated to 32 bits by the cast, so the samples take both signs.
            int32[i] = static_cast<std::int32_t>(i * 2654435761u);
            floats[i] = static_cast<float>(i) * 0.001f;
            // The expectations use the per-sample formula, so under EXPECT_EQ any vectorised path
            // must match it bit for bit.
            expected16[i] = static_cast<float>(int16[i]) / 32767.0f;
            expected32[i] = static_cast<float>(int32[i]) / static_cast<float>(std::numeric_limits<std::int32_t>::max());
        }
        EXPECT_EQ(convert<std::int16_t>(int16), expected16) << n;
        EXPECT_EQ(convert<std::int32_t>(int32), expected32) << n;
        EXPECT_EQ(convert<float>(floats), floats) << n;
    }
}

}  // namespace
