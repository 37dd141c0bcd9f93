#pragma once

#include <array>
#include <cstdint>

namespace audrel {

// The 44-byte header of a RIFF/WAVE file of mono 32-bit float samples: one 16-byte "fmt " chunk and one
// "data" chunk. The identifiers and the rate fields are fixed at construction; the sizes are patched in
// when the file is finished.
struct WAVHeader {
    static constexpr std::size_t kSize = 44;

    explicit WAVHeader(std::uint32_t sampleRate);

    const std::array<char, 4> riffId{'R', 'I', 'F', 'F'};
    std::uint32_t riffSize = 0;
    const std::array<char, 4> waveId{'W', 'A', 'V', 'E'};
    const std::array<char, 4> fmtId{'f', 'm', 't', ' '};
    std::uint32_t fmtSize = 16;
    std::uint16_t audioFormat = 3;  // IEEE float
    std::uint16_t numChannels = 1;
    const std::uint32_t sampleRate;
    const std::uint32_t byteRate;
    const std::uint16_t blockAlign = 4;
    const std::uint16_t bitsPerSample = 32;
    const std::array<char, 4> dataId{'d', 'a', 't', 'a'};
    std::uint32_t dataSize = 0;

    // The thirteen fields in order, integers little-endian.
    std::array<std::uint8_t, kSize> bytes() const;
    // Writes the 44 bytes at the file descriptor's current position; false when not all were written.
    bool write(int fileDescriptor) const;
};

}  // namespace audrel
