#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace audrel::platform {

// The calling thread's stack, one readable frame per entry, innermost first. A frame is named from its
// module's symbol table only when the file at the module's path is the one loaded (same build ID, or where
// the module has none, same device and inode); otherwise from the exported names alone.
std::vector<std::string> callStackSymbols();

// What looking for a build ID may read of an image in all: its program headers and every note segment
// together. A real library's come to under a kilobyte.
inline constexpr std::size_t kMostBuildIdBytes = 64 << 10;

// The work one read of an image did, so that tests can bound what a crafted image costs.
struct ElfReadCounts {
    std::size_t symbolTables = 0;
    std::size_t symbols = 0;
    std::size_t buildIdBytes = 0;  // read looking for the build ID: program headers and notes
    std::size_t notes = 0;         // note headers examined looking for the build ID
};

// The demangled names of the functions in an ELF image's first symbol table (.symtab) that hold each
// address, given as the symbols give them (an object's own addresses, before any load bias); empty where
// none does or the image cannot be read. The image may start at any address.
std::vector<std::string> elfFunctionNames(std::span<const std::byte> image, std::span<const std::uintptr_t> addresses,
                                          ElfReadCounts* counts = nullptr);

// The same for the file at `path`, which is read (never mapped) only for the call.
std::vector<std::string> elfFunctionNames(const char* path, std::span<const std::uintptr_t> addresses);

// The build ID (NT_GNU_BUILD_ID) an ELF image's note segments carry; empty where none does, or where reaching
// it would take reading more than kMostBuildIdBytes of program headers and notes (a note segment that would
// overrun what is left is passed over).
std::vector<std::byte> elfBuildId(std::span<const std::byte> image, ElfReadCounts* counts = nullptr);

}  // namespace audrel::platform
