#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace audrel {

// Setting and reading extended file attributes, in the shape of setxattr(2) and getxattr(2): -1 with errno
// set on failure. The log file marks its archives with them; tests stand in for a file system without them.
struct FileAttributes {
    std::function<int(const char* path, const char* name, const void* value, std::size_t size)> set;
    std::function<ssize_t(const char* path, const char* name, void* value, std::size_t size)> get;

    // The operating system's.
    static FileAttributes system();
};

}  // namespace audrel
