#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "platform/media/AudioFormat.h"
#include "platform/media/PCMBuffer.h"

// Test signals in PCM buffers of any linear-PCM format, and a check of how closely samples follow a sine.
namespace pcm_signal {

using audrel::platform::media::AudioFormat;
using audrel::platform::media::CommonFormat;
using audrel::platform::media::PCMBuffer;

// Value of channel `c` at absolute frame `n`, full scale 1.0.
using Signal = std::function<double(std::uint32_t c, std::uint64_t n)>;

template <class T>
T quantize(double v) {
    if constexpr (std::is_floating_point_v<T>) return static_cast<T>(v);
    constexpr double scale = std::is_same_v<T, std::int16_t> ? 32768.0 : 2147483648.0;
    return static_cast<T>(std::llround(std::clamp(v * scale, -scale, scale - 1)));
}

template <class T>
void fill(std::span<T* const> channels, std::size_t stride, std::uint32_t frames, std::uint64_t first, const Signal& f) {
    for (std::uint32_t c = 0; c < channels.size(); ++c)
        for (std::uint32_t i = 0; i < frames; ++i) channels[c][i * stride] = quantize<T>(f(c, first + i));
}

// A buffer of `frames` frames of `f`, starting at absolute frame `first`.
inline std::shared_ptr<PCMBuffer> makeBuffer(const AudioFormat& format, std::uint32_t frames, const Signal& f,
                                             std::uint64_t first = 0) {
    auto buffer = PCMBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    switch (format.commonFormat()) {
        case CommonFormat::int16: fill(buffer->int16ChannelData(), buffer->stride(), frames, first, f); break;
        case CommonFormat::int32: fill(buffer->int32ChannelData(), buffer->stride(), frames, first, f); break;
        case CommonFormat::float32: fill(buffer->floatChannelData(), buffer->stride(), frames, first, f); break;
        case CommonFormat::other: break;
    }
    return buffer;
}

inline Signal sine(double hz, double rate, double amplitude) {
    return [=](std::uint32_t, std::uint64_t n) {
        return amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / rate);
    };
}

// Least-squares fit of a sine of `hz` (amplitude and phase free) to `samples` taken at `rate`.
struct SineFit {
    double amplitude = 0;
    double maxResidual = 0;  // largest difference between a sample and the fitted sine
};

inline SineFit fitSine(std::span<const float> samples, double hz, double rate) {
    const double w = 2 * std::numbers::pi * hz / rate;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double s = std::sin(w * static_cast<double>(n)), c = std::cos(w * static_cast<double>(n));
        ss += s * s, cc += c * c, sc += s * c, ys += samples[n] * s, yc += samples[n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    SineFit fit{std::hypot(a, b), 0};
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double model = a * std::sin(w * static_cast<double>(n)) + b * std::cos(w * static_cast<double>(n));
        fit.maxResidual = std::max(fit.maxResidual, std::abs(samples[n] - model));
    }
    return fit;
}

// Frequency from the first and last upward zero crossings, interpolated between samples.
inline double zeroCrossingFrequency(std::span<const float> samples, double rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t n = 1; n < samples.size(); ++n) {
        if (samples[n - 1] < 0 && samples[n] >= 0) {
            const double t = static_cast<double>(n - 1) + samples[n - 1] / (samples[n - 1] - samples[n]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}

}  // namespace pcm_signal
