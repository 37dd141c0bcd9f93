// PCM helpers on sample buffers of any format, layout and length: never a crash or an out-of-bounds
// read, and whatever comes out holds channel count x frame length samples.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio_processing/AudioProcessing.h"
#include "audio_processing/AudioProcessingError.h"

using namespace audrel;
using namespace audrel::platform::media;

namespace {

// Prints the reason, then aborts, so that the fuzzer records the input as a crash.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pcm: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool described = in.ConsumeIntegralInRange<int>(0, 15) != 0;
    StreamDescription d;
    // Half the inputs use the linear PCM format so that deeper code is reached; the rest try any
    // 32-bit format ID.
    d.formatID = in.ConsumeBool() ? kLinearPCMFormatID : in.ConsumeIntegral<std::uint32_t>();
    d.sampleType = static_cast<SampleType>(in.ConsumeIntegralInRange<int>(0, 3));
    // Any double, so NaN, infinities, zero and negative rates all reach the converter.
    d.sampleRate = in.ConsumeFloatingPoint<double>();
    // Channel tables are one pointer per channel: thousands are plenty to find layout mistakes.
    d.channelCount = in.ConsumeIntegralInRange<std::uint32_t>(0, 4096);
    d.interleaved = in.ConsumeBool();
    const bool logInfo = in.ConsumeBool();

    // The buffers the sample buffer holds, and the frame count it claims (which may disagree).
    const std::size_t bufferCount = in.ConsumeIntegralInRange<std::size_t>(0, 8) == 0
                                        ? in.ConsumeIntegralInRange<std::size_t>(0, 4)
                                        : d.bufferCount();
    std::vector<std::vector<std::byte>> buffers;
    // The bound of 4096 caps the loop, whatever bufferCount() returns for the description. Each
    // buffer takes up to 16384 bytes, or fewer once the input runs out.
    for (std::size_t b = 0; b < bufferCount && b < 4096; ++b) {
        const auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1 << 14));
        buffers.emplace_back(reinterpret_cast<const std::byte*>(bytes.data()),
                             reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
    }
    // This can be zero, for instance with no channels, which is why held below guards the
    // division.
    const std::size_t frameBytes = std::size_t{d.bytesPerFrame()};
    // The frames that buffer 0 actually holds. For example, 8 bytes a frame and 100 bytes give 12.
    const std::int64_t held =
        buffers.empty() || frameBytes == 0 ? 0 : static_cast<std::int64_t>(buffers[0].size() / frameBytes);
    std::int64_t claimed = held;
    // Case 0 stays near the truth and can go negative when held is below 4. Case 1 is any negative
    // count, case 2 any count beyond the int32 range, and default keeps the truth.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: claimed = held + in.ConsumeIntegralInRange<std::int64_t>(-4, 4); break;
        case 1: claimed = in.ConsumeIntegralInRange<std::int64_t>(INT64_MIN, -1); break;
        case 2: claimed = in.ConsumeIntegralInRange<std::int64_t>(std::int64_t{INT32_MAX} + 1, INT64_MAX); break;
        default: break;
    }
    // A copy is kept before the buffers move into the sample buffer, so that the expected samples
    // can be rebuilt from it afterwards.
    const auto source = buffers;
    const SampleBuffer sampleBuffer(described ? std::optional(d) : std::nullopt, claimed, std::move(buffers));

    std::shared_ptr<PCMBuffer> pcm;
    try {
        // Only AudioProcessingError counts as a refusal here; any other exception escapes and is
        // reported as a crash.
        pcm = AudioProcessing::createPCMBuffer(sampleBuffer, logInfo);
    } catch (const AudioProcessingError&) {
        return 0;
    }
    if (!described) fail("a buffer without a description made a PCM buffer");
    // A null buffer without a throw is also an accepted refusal.
    if (!pcm) return 0;
    if (pcm->frameLength() != claimed) fail("frame length differs from the sample count");
    const auto samples = AudioProcessing::pcmBufferFloatData(*pcm);
    if (!samples) return 0;
    // For example, 2 channels and 100 frames must give exactly 200 floats.
    if (samples->size() != std::size_t{d.channelCount} * pcm->frameLength()) fail("wrong number of samples");

    // Where the copy succeeded, float samples come out bit for bit, channel after channel.
    bool copied = claimed == held && source.size() == d.bufferCount();
    // The copy counts as complete only if every source buffer holds all held frames.
    for (const auto& b : source) copied = copied && b.size() >= static_cast<std::size_t>(held) * frameBytes;
    if (d.sampleType == SampleType::float32 && copied && held > 0) {
        std::vector<float> expected;
        // Stride is the number of samples between two frames of one channel in its buffer.
        // Interleaved, with 2 channels, frame 3 of channel 1 lies at byte 4 + 3*2*4 = 28.
        const std::size_t stride = d.channelsPerBuffer();
        for (std::uint32_t c = 0; c < d.channelCount; ++c) {
            const std::byte* base = source[d.interleaved ? 0 : c].data() + (d.interleaved ? c * sizeof(float) : 0);
            for (std::int64_t i = 0; i < held; ++i) {
                float v;
                std::memcpy(&v, base + static_cast<std::size_t>(i) * stride * sizeof(float), sizeof v);
                expected.push_back(v);
            }
        }
        // The comparison is bitwise, so NaN payloads and negative zero must survive exactly. The
        // output is expected channel after channel.
        if (!expected.empty() && std::memcmp(expected.data(), samples->data(), expected.size() * sizeof(float)) != 0)
            fail("float samples changed on their way out");
    }
    for (const float s : *samples)
        if (d.sampleType != SampleType::float32 && !(std::abs(s) <= 1.0001f)) fail("an integer sample left [-1, 1]");
    return 0;
}
