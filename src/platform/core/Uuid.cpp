/*
 * Draws 128 random bits from a per-thread generator seeded once from random_device, so threads
 * share no generator state, then sets the version and variant bits and prints five hexadecimal
 * groups.
 */
#include "platform/core/Uuid.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace audrel::platform {

std::string makeUuidString() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> distribution;
    std::uint64_t high = distribution(generator);
    std::uint64_t low = distribution(generator);
    high = (high & ~0xF000ull) | 0x4000ull;                // version 4
    low = (low & ~(0xC000ull << 48)) | (0x8000ull << 48);  // RFC 4122 variant
    // Groups of 8, 4, 4, 4 and 12 digits plus four hyphens make 36 characters, and the extra byte
    // holds the terminator.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

}  // namespace audrel::platform
