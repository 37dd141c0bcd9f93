#pragma once

// Marks what libaudrel.so exports; everything else in the library is built with hidden visibility.
#if defined(__GNUC__) || defined(__clang__)
#define AUDREL_EXPORT __attribute__((visibility("default")))
#else
#define AUDREL_EXPORT
#endif
