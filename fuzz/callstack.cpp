// The call-stack reader over any bytes as an ELF image: no read outside the bytes at any start address
// (symbols and build ID), at most one symbol table examined and no more symbols than the bytes hold, at most
// kMostBuildIdBytes read for the build ID and no more notes examined than those bytes hold, and the same
// names whether the image comes from memory or from a file. Input: the image, then from the end a start
// shift, a count and up to four 8-byte addresses (little-endian, last address first).
#include <fuzzer/FuzzedDataProvider.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/capture/CallStack.h"

using namespace audrel::platform;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "callstack: %s\n", what);
    std::abort();
}

int file = -1;
std::string filePath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    file = ::memfd_create("audrel-fuzz-callstack", MFD_CLOEXEC);
    if (file < 0) fail("no memory file");
    filePath = "/proc/self/fd/" + std::to_string(file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto shift = in.ConsumeIntegralInRange<std::size_t>(0, 7);
    std::vector<std::uintptr_t> addresses(in.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (auto& address : addresses) address = in.ConsumeIntegral<std::uint64_t>();
    const auto image = in.ConsumeRemainingBytes<std::byte>();

    std::vector<std::byte> buffer(shift);
    buffer.insert(buffer.end(), image.begin(), image.end());
    ElfReadCounts counts;
    const auto names = elfFunctionNames(std::span<const std::byte>(buffer).subspan(shift), addresses, &counts);
    if (names.size() != addresses.size()) fail("not one name an address");
    if (counts.symbolTables > 1) fail("more than one symbol table examined");
    if (counts.symbols > image.size() / sizeof(ElfW(Sym))) fail("more symbols examined than the image holds");
    ElfReadCounts idCounts;
    if (elfBuildId(std::span<const std::byte>(buffer).subspan(shift), &idCounts).size() > image.size())
        fail("a build ID longer than the image");
    if (idCounts.buildIdBytes > kMostBuildIdBytes) fail("more read for the build ID than the bound");
    if (idCounts.notes > idCounts.buildIdBytes / sizeof(ElfW(Nhdr)))
        fail("more notes examined than the bytes read hold");

    if (::ftruncate(file, 0) != 0 ||
        (!image.empty() && ::pwrite(file, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())))
        fail("memory file not written");
    if (elfFunctionNames(filePath.c_str(), addresses) != names) fail("the file and the bytes are named apart");
    return 0;
}
