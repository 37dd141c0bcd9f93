/*
 * Reports a file's size; errors come back as 0, like an empty file.
 */
#include "extensions/FileSize.h"

#include <system_error>

namespace audrel {

std::int64_t fileSizeInBytes(const std::filesystem::path& url) {
    std::error_code error;
    const auto size = std::filesystem::file_size(url, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace audrel
