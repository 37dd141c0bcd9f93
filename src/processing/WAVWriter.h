#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

#include "processing/WAVHeader.h"

namespace audrel {

// Records mono 32-bit float samples into a WAVE file: the header when the file is opened, the samples as
// they come, the final sizes when it is finished. Calls may come from different threads (appending on a
// capture queue, finishing from the thread that stops the recording): they are serialised, and a write
// that comes after finalize() does nothing.
//
// The size fields are 32-bit, so a file holds at most kMaxDataSize bytes of samples (about 6 h 12 min at
// 48 kHz); samples beyond that are dropped rather than letting the sizes wrap around. After a failed
// write (a full disk) nothing more is appended, so the sizes always describe what the file holds.
class WAVWriter {
public:
    // The largest whole number of samples whose byte count plus 36 still fits the RIFF size field.
    static constexpr std::uint32_t kMaxDataSize = (UINT32_MAX - 36) / 4 * 4;
    // Rates whose byte rate (4 bytes a frame) fits its 32-bit field.
    static constexpr std::uint32_t kMaxSampleRate = (1u << 30) - 1;

    // Creates the file (or empties an existing one) and writes the header with both sizes 0. Null when
    // the file cannot be opened or its header not written, or the rate is above kMaxSampleRate.
    // `dataSizeLimit` lowers the sample-byte limit, for tests of what happens there.
    static std::unique_ptr<WAVWriter> make(const std::filesystem::path& fileURL, std::uint32_t sampleRate,
                                           std::uint32_t dataSizeLimit = kMaxDataSize);
    // Closes the file without patching the sizes (they stay 0 unless finalize() ran).
    ~WAVWriter();
    WAVWriter(const WAVWriter&) = delete;
    WAVWriter& operator=(const WAVWriter&) = delete;

    // Appends the samples in one write, as they are (little-endian floats).
    void write(std::span<const float> samples);
    // Puts the final sizes into the header and closes the file; later calls do nothing.
    void finalize();

private:
    WAVWriter(int fileHandle, std::uint32_t sampleRate, std::uint32_t dataSizeLimit);

    std::mutex mutex_;
    int fileHandle_;
    WAVHeader header_;  // holds the sample rate given at construction
    std::uint32_t dataSize_ = 0;
    bool fileHandleClosed_ = false;
    const std::uint32_t dataSizeLimit_;
    bool appendingStopped_ = false;  // the limit was reached or a write failed
};

}  // namespace audrel
