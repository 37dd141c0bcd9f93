/*
 * Builds FileAttributes from the system's setxattr and getxattr. Flags of 0 let a set either
 * create or replace the attribute.
 */
#include "logging/FileAttributes.h"

#include <sys/xattr.h>

namespace audrel {

FileAttributes FileAttributes::system() {
    return {[](const char* path, const char* name, const void* value, std::size_t size) {
                return ::setxattr(path, name, value, size, 0);
            },
            [](const char* path, const char* name, void* value, std::size_t size) {
                return ::getxattr(path, name, value, size);
            }};
}

}  // namespace audrel
