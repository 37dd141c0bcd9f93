#pragma once

#include <cstdint>
#include <filesystem>

namespace audrel {

// The size in bytes of the file at `url`, or 0 when it cannot be read (missing, not a regular file, no
// permission); the error is not reported.
std::int64_t fileSizeInBytes(const std::filesystem::path& url);

}  // namespace audrel
