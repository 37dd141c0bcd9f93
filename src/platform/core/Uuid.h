#pragma once

#include <string>

namespace audrel::platform {

// A fresh random (version 4) UUID in its upper-case, hyphenated 36-character text form. Thread-safe.
std::string makeUuidString();

}  // namespace audrel::platform
