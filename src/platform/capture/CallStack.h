#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace audrel::platform {

// The calling thread's stack, one readable frame per entry, innermost first.
std::vector<std::string> callStackSymbols();

// The demangled names of the functions in an ELF image's symbol table (.symtab) that hold each address,
// given as the symbols give them (an object's own addresses, before any load bias); empty where none does
// or the image cannot be read.
std::vector<std::string> elfFunctionNames(std::span<const std::byte> image, std::span<const std::uintptr_t> addresses);

// The same for the file at `path`, which is read only for the call.
std::vector<std::string> elfFunctionNames(const char* path, std::span<const std::uintptr_t> addresses);

}  // namespace audrel::platform
