#include "processing/WAVWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

#include "processing/WriteFully.h"

namespace audrel {

static_assert(std::endian::native == std::endian::little, "samples are stored in the machine's float layout");

std::unique_ptr<WAVWriter> WAVWriter::make(const std::filesystem::path& fileURL, std::uint32_t sampleRate,
                                           std::uint32_t dataSizeLimit) {
    if (sampleRate > kMaxSampleRate) return nullptr;
    const int fd = ::open(fileURL.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::unique_ptr<WAVWriter> writer(new WAVWriter(fd, sampleRate, std::min(dataSizeLimit, kMaxDataSize)));
    // Samples written after a short header would later be overwritten by the finished header.
    if (!writer->header_.write(fd)) return nullptr;
    return writer;
}

WAVWriter::WAVWriter(int fileHandle, std::uint32_t sampleRate, std::uint32_t dataSizeLimit)
    : fileHandle_(fileHandle), header_(sampleRate), dataSizeLimit_(dataSizeLimit) {}

WAVWriter::~WAVWriter() {
    if (!fileHandleClosed_) ::close(fileHandle_);
}

void WAVWriter::write(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    if (fileHandleClosed_ || appendingStopped_ || samples.empty()) return;
    const std::size_t room = (dataSizeLimit_ - dataSize_) / sizeof(float);
    const std::size_t count = std::min(samples.size(), room);
    const std::size_t bytes = count * sizeof(float);
    const std::size_t written = writeFully(fileHandle_, samples.data(), bytes);
    // Only whole samples count; finalize() cuts off a partly written one.
    dataSize_ += static_cast<std::uint32_t>(written / sizeof(float) * sizeof(float));
    if (written < bytes || count < samples.size()) appendingStopped_ = true;
}

void WAVWriter::finalize() {
    std::lock_guard lock(mutex_);
    if (fileHandleClosed_) return;
    header_.dataSize = dataSize_;
    header_.riffSize = dataSize_ + 36;
    if (appendingStopped_) {
        // A failure to cut is as harmless as a failure to close: readers go by the header's sizes.
        [[maybe_unused]] const int cut = ::ftruncate(fileHandle_, static_cast<off_t>(WAVHeader::kSize + dataSize_));
    }
    if (::lseek(fileHandle_, 0, SEEK_SET) == 0) (void)header_.write(fileHandle_);
    fileHandleClosed_ = true;
    ::close(fileHandle_);
}

}  // namespace audrel
