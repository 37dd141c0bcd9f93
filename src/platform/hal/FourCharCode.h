#pragma once

#include <cstdint>

namespace audrel::platform {

// Packs a four-character code such as 'dIn ' or 'lpcm' the way the audio layer numbers its
// selectors, scopes and format identifiers: first character in the most significant byte.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

}  // namespace audrel::platform
