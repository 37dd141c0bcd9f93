#pragma once

#include <string>

namespace audrel {

// `text` with every sequence that is not valid UTF-8 (stray or missing continuation bytes, overlong
// forms, surrogates, values past U+10FFFF) replaced by U+FFFD; valid text comes back as it is. For
// texts that reach JSON or a log file from outside (device names, error descriptions).
std::string validUtf8(std::string text);

}  // namespace audrel
