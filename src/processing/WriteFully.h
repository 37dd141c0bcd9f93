#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace audrel {

// Writes `size` bytes at the descriptor's position, resuming after short writes and interruptions;
// returns how many were written (fewer only on an error such as a full disk).
inline std::size_t writeFully(int fileDescriptor, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::byte*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fileDescriptor, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace audrel
