/*
 * Serialises a WAVHeader into its 44 bytes through a ByteWriter cursor that copies four-character
 * ids as they are and integers least significant byte first; write() sends them through
 * writeFully.
 */
#include "processing/WAVHeader.h"

#include "processing/WriteFully.h"

namespace audrel {

namespace {

class ByteWriter {
public:
    explicit ByteWriter(std::array<std::uint8_t, WAVHeader::kSize>& out) : out_(out) {}
    void id(const std::array<char, 4>& id) {
        for (char c : id) out_[at_++] = static_cast<std::uint8_t>(c);
    }
    template <class T>
    void little(T value) {
        // For example, 48000 (0x0000BB80) as a uint32 becomes 80 BB 00 00.
        for (std::size_t i = 0; i < sizeof(T); ++i) out_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
    }

private:
    std::array<std::uint8_t, WAVHeader::kSize>& out_;
    std::size_t at_ = 0;
};

}  // namespace

// Four bytes a frame for mono 32-bit float: 48000 gives 192000.
WAVHeader::WAVHeader(std::uint32_t rate) : sampleRate(rate), byteRate(rate * 4) {}

std::array<std::uint8_t, WAVHeader::kSize> WAVHeader::bytes() const {
    std::array<std::uint8_t, kSize> out{};
    ByteWriter w(out);
    w.id(riffId);
    w.little(riffSize);
    w.id(waveId);
    w.id(fmtId);
    w.little(fmtSize);
    w.little(audioFormat);
    w.little(numChannels);
    w.little(sampleRate);
    w.little(byteRate);
    w.little(blockAlign);
    w.little(bitsPerSample);
    w.id(dataId);
    w.little(dataSize);
    return out;
}

bool WAVHeader::write(int fileDescriptor) const {
    const auto out = bytes();
    return writeFully(fileDescriptor, out.data(), out.size()) == out.size();
}

}  // namespace audrel
