/*
 * Checks WAVHeader and WAVWriter, which write 32-bit float mono WAV files: a 44-byte header
 * followed by raw samples. Opening writes the header with both size fields zero; finalize fills in
 * the data size at offset 40 and the RIFF size at offset 4. The fixture gives each test a fresh
 * temporary folder and reads the file back byte for byte. Later tests cover the size cap, writes
 * racing finalize, and a write failing part-way.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

#include "processing/WAVHeader.h"
#include "processing/WAVWriter.h"

using audrel::WAVHeader;
using audrel::WAVWriter;
namespace fs = std::filesystem;

namespace {

std::vector<float> ramp(std::size_t n, std::size_t from = 0) {
    std::vector<float> v(n);
    // Every sample gets a distinct value, so a misplaced or dropped sample shows up in the byte
    // comparison.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i) * 0.001f - 0.5f;
    return v;
}

// The header a 48 kHz file starts with, byte for byte.
std::vector<std::uint8_t> header48k(std::uint32_t dataSize) {
    // The RIFF size counts everything after its own field: 44 header bytes minus 8 plus the data,
    // so 4000 data bytes give 4036.
    const std::uint32_t riff = dataSize + 36;
    std::vector<std::uint8_t> h = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                   3,   0,   1,   0,   0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0, 4, 0, 32, 0,
                                   'd', 'a', 't', 'a', 0, 0, 0, 0};
    // Both sizes are stored little-endian: riff at offsets 4..7, data size at 40..43.
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    for (int i = 0; i < 4; ++i) h[40 + i] = static_cast<std::uint8_t>(dataSize >> (8 * i));
    return h;
}

std::vector<std::uint8_t> openingHeader48k() {
    auto h = header48k(0);
    // A freshly opened file has a RIFF size of 0, not 36, so that field is cleared as well.
    h[4] = h[5] = h[6] = h[7] = 0;
    return h;
}

class WAVWriterTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "audrel-wav-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place and creates a unique folder, so tests never share a
        // file.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file() const { return dir_ / "coreaudio_recording.wav"; }
    std::vector<std::uint8_t> contents() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::uint32_t u32At(std::size_t offset) const {
        const auto bytes = contents();
        // The top byte is widened to uint32 before shifting by 24, because shifting a promoted int
        // would overflow for bytes of 0x80 and above.
        return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | std::uint32_t{bytes[offset + 3]} << 24;
    }

    // The file is a finished 48 kHz file holding exactly the first `bytes` bytes of `samples`.
    void expectFinishedWith(const std::vector<float>& samples, std::uint32_t bytes) const {
        const auto file = contents();
        // bytes is a multiple of 4, so the file must hold bytes / 4 whole samples after the
        // 44-byte header, and nothing more.
        ASSERT_EQ(file.size(), 44u + bytes);
        EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 44), header48k(bytes));
        EXPECT_EQ(std::memcmp(file.data() + 44, samples.data(), bytes), 0);
    }

    fs::path dir_;
};

}  // namespace

TEST(WAVHeader, HoldsTheFieldsOfAMonoFloatFileForItsRate) {
    const WAVHeader header(48000);
    // 48000 samples per second times 4 bytes per mono float sample gives 192000.
    EXPECT_EQ(header.byteRate, 192000u);
    EXPECT_EQ(header.blockAlign, 4);
    EXPECT_EQ(header.bitsPerSample, 32);
    EXPECT_EQ(header.numChannels, 1);
    EXPECT_EQ(header.audioFormat, 3);
    EXPECT_EQ(header.riffSize, 0u);
    EXPECT_EQ(header.dataSize, 0u);
    const auto bytes = header.bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), openingHeader48k());
}

TEST_F(WAVWriterTest, OpeningWritesThe44ByteHeaderWithBothSizesZero) {
    auto writer = WAVWriter::make(file(), 48000);
    ASSERT_TRUE(writer);
    EXPECT_EQ(contents(), openingHeader48k());
}

TEST_F(WAVWriterTest, FinishingWithoutSamplesLeavesA44ByteFileOfRiffSize36) {
    auto writer = WAVWriter::make(file(), 48000);
    writer->finalize();
    EXPECT_EQ(contents(), header48k(0));
}

TEST_F(WAVWriterTest, AThousandSamplesInAnySplitGiveDataSize4000AndRiffSize4036) {
    // The splits include a zero-length write and ten writes of 100. Each pass reopens the same
    // path, which starts the file over.
    const std::vector<std::vector<std::size_t>> splits = {{1000}, {1, 999}, {500, 0, 500}, std::vector<std::size_t>(10, 100)};
    const auto samples = ramp(1000);
    for (const auto& split : splits) {
        auto writer = WAVWriter::make(file(), 48000);
        std::size_t at = 0;
        for (std::size_t n : split) {
            writer->write(std::span(samples).subspan(at, n));
            at += n;
        }
        writer->finalize();
        expectFinishedWith(samples, 4000);
    }
}

TEST_F(WAVWriterTest, WritesAfterFinishingChangeNothing) {
    auto writer = WAVWriter::make(file(), 48000);
    writer->write(ramp(10));
    writer->finalize();
    const auto finished = contents();
    writer->write(ramp(10));
    writer->finalize();
    EXPECT_EQ(contents(), finished);
    // The second batch of 10 samples was ignored, so the data size stays 10 * 4 = 40.
    EXPECT_EQ(u32At(40), 40u);
}

TEST_F(WAVWriterTest, AWriterReleasedUnfinishedLeavesSizesZeroAndEverySample) {
    // The writer is destroyed without finalize: all 25 samples (100 bytes) are on disk, but both
    // sizes stay zero.
    WAVWriter::make(file(), 48000)->write(ramp(25));
    const auto bytes = contents();
    ASSERT_EQ(bytes.size(), 44u + 100u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44), openingHeader48k());
}

TEST_F(WAVWriterTest, OpeningInAMissingFolderGivesNoWriter) {
    EXPECT_EQ(WAVWriter::make(dir_ / "missing" / "coreaudio_recording.wav", 48000), nullptr);
}

TEST_F(WAVWriterTest, OpeningAnExistingFileStartsItOver) {
    std::ofstream(file(), std::ios::binary) << std::string(5000, 'x');
    auto writer = WAVWriter::make(file(), 48000);
    ASSERT_TRUE(writer);
    EXPECT_EQ(contents(), openingHeader48k());
}

TEST_F(WAVWriterTest, RefusesARateWhoseByteRateWouldNotFit) {
    // At 2^30 samples per second the byte rate would be 2^32, one more than a uint32 can hold.
    EXPECT_EQ(WAVWriter::make(file(), 1u << 30), nullptr);
    EXPECT_NE(WAVWriter::make(file(), WAVWriter::kMaxSampleRate), nullptr);
}

TEST(WAVWriterLimit, IsTheLargestWholeSampleCountThatKeepsTheRiffSizeIn32Bits) {
    // The cap holds whole 4-byte samples; with 36 added it fits in 32 bits, and one more sample
    // would not.
    EXPECT_EQ(WAVWriter::kMaxDataSize % 4, 0u);
    EXPECT_LE(std::uint64_t{WAVWriter::kMaxDataSize} + 36, std::uint64_t{UINT32_MAX});
    EXPECT_GT(std::uint64_t{WAVWriter::kMaxDataSize} + 4 + 36, std::uint64_t{UINT32_MAX});
}

TEST_F(WAVWriterTest, StopsAppendingAtTheSizeLimitInsteadOfWrappingTheSizes) {
    // A 40-byte cap leaves room for 10 samples: 8 fit, then 2 of the next 5, and the last single
    // sample is dropped.
    auto writer = WAVWriter::make(file(), 48000, 40);  // room for 10 samples
    const auto samples = ramp(20);
    writer->write(std::span(samples).first(8));
    writer->write(std::span(samples).subspan(8, 5));  // only 2 of these fit
    writer->write(std::span(samples).subspan(13, 1));
    writer->finalize();
    expectFinishedWith(samples, 40);
}

TEST_F(WAVWriterTest, AFinishRacingAWriteLeavesSizesThatMatchTheFile) {
    for (int trial = 0; trial < 200; ++trial) {
        auto writer = WAVWriter::make(file(), 48000);
        const auto block = ramp(480);
        // The latch makes sure at least one write has finished before finalize starts, so the race
        // is real.
        std::latch started(1);
        std::thread appender([&] {
            for (int i = 0; i < 50; ++i) {
                writer->write(block);
                if (i == 0) started.count_down();
            }
        });
        started.wait();
        writer->finalize();
        appender.join();
        const auto bytes = contents();
        ASSERT_GE(bytes.size(), 44u);
        // Whatever the interleaving, the stored sizes must describe the bytes actually in the
        // file: data size = length - 44, RIFF size = length - 8.
        ASSERT_EQ(u32At(40), bytes.size() - 44) << trial;
        ASSERT_EQ(u32At(4), bytes.size() - 8) << trial;
    }
}

TEST_F(WAVWriterTest, AHeaderThatCannotBeWrittenGivesNoWriter) {
    // Writes to /dev/full fail with no space left, so the header write fails.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(WAVWriter::make("/dev/full", 48000), nullptr);
}

TEST_F(WAVWriterTest, AfterAFailedWriteNothingMoreIsAppendedAndTheSizesMatchTheFile) {
    auto writer = WAVWriter::make(file(), 48000);
    const auto samples = ramp(30);
    writer->write(std::span(samples).first(10));
    // A file-size limit stands in for a full disk: the next write gets 2 samples and a half in.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, writing past the limit returns an error instead of killing the
    // process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The file already holds 44 + 40 bytes, so only 10 more bytes are allowed: two samples and
    // half of a third.
    small.rlim_cur = 44 + 40 + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    writer->write(std::span(samples).subspan(10, 10));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, oldHandler);

    writer->write(std::span(samples).subspan(20, 10));
    writer->finalize();
    // 12 whole samples, 48 bytes, remain; the half sample is not left in the file, and the third
    // batch is not appended after the failure.
    expectFinishedWith(samples, 48);
}
