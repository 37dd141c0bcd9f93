// The WAV writer under arbitrary write sizes, size limits and finishing points: the header's sizes always
// describe what the file holds, and nothing is appended after finalize().
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "processing/WAVWriter.h"

using namespace audrel;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "wav: %s\n", what);
    std::abort();
}

// Reads four bytes in host byte order; memcpy avoids an unaligned read. Callers use offsets below
// 44 only after checking that the file holds 44 bytes.
std::uint32_t u32(const std::vector<char>& f, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, f.data() + at, 4);
    return v;
}

// The process ID in the name keeps parallel fuzzing processes off each other's file. The path is
// never freed, so it outlives static destruction.
const std::filesystem::path& filePath() {
    static const auto* path = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                                        ("audrel-fuzz-" + std::to_string(::getpid()) + ".wav"));
    return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto rate = in.ConsumeIntegral<std::uint32_t>();
    // Small limits up to 65536 are drawn half the time, so the limit is actually reached.
    const auto limit = in.ConsumeBool() ? WAVWriter::kMaxDataSize : in.ConsumeIntegralInRange<std::uint32_t>(0, 1 << 16);
    auto writer = WAVWriter::make(filePath(), rate, limit);
    if (!writer) {
        // Only a rate above kMaxSampleRate may be refused.
        if (rate <= WAVWriter::kMaxSampleRate) fail("a writable file gave no writer");
        return 0;
    }
    if (rate > WAVWriter::kMaxSampleRate) fail("a rate whose byte rate overflows was taken");

    std::vector<float> all;
    // Once finished, later writes must add nothing, so all stops growing.
    bool finished = false;
    const bool finishEarly = in.ConsumeBool();
    // The cap of 2^20 samples keeps the index values exact as floats.
    while (in.remaining_bytes() > 0 && all.size() < (1u << 20)) {
        const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 5000);
        std::vector<float> samples(n);
        // Each sample's value is its index in all, so loss, doubling or reordering shows.
        for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(all.size() + i);
        writer->write(samples);
        if (!finished) all.insert(all.end(), samples.begin(), samples.end());
        if (finishEarly && in.ConsumeIntegralInRange<int>(0, 7) == 0) writer->finalize(), finished = true;
    }
    writer->finalize();
    // The second call must leave the file exactly as the first one did.
    writer->finalize();  // a second finish changes nothing

    std::ifstream file(filePath(), std::ios::binary);
    const std::vector<char> f((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (f.size() < 44) fail("the file is shorter than its header");
    const std::uint32_t dataSize = u32(f, 40);
    // For example, with a limit of 10 and 5 samples, 20 bytes are written against a bound of 10 /
    // 4 * 4 = 8, so two samples are kept.
    const std::size_t expected = std::min<std::size_t>(all.size() * 4, std::min(limit, WAVWriter::kMaxDataSize) / 4 * 4);
    if (dataSize != expected) fail("dataSize is not the bytes of the samples kept");
    // RIFF size counts everything after its own 8 bytes: 44 - 8 = 36 bytes of header plus the
    // data.
    if (u32(f, 4) != dataSize + 36) fail("riffSize is not dataSize + 36");
    if (f.size() != 44 + std::size_t{dataSize}) fail("the file holds more or less than its header says");
    // The byte rate is rate x 4, one 4-byte float per frame.
    if (u32(f, 24) != rate || u32(f, 28) != rate * 4) fail("sample rate or byte rate is wrong");
    // The file must hold exactly the first dataSize / 4 samples written before finishing.
    for (std::size_t i = 0; i < dataSize / 4; ++i) {
        float v;
        std::memcpy(&v, f.data() + 44 + i * 4, 4);
        if (v != all[i]) fail("a sample was lost, doubled or reordered");
    }
    return 0;
}
