#pragma once

#include <string>
#include <vector>

namespace audrel::platform {

// The calling thread's stack, one readable frame per entry, innermost first.
std::vector<std::string> callStackSymbols();

}  // namespace audrel::platform
