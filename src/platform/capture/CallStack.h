#pragma once

#include <string>
#include <vector>

namespace audrel::platform {

// The calling thread's stack, one readable frame per entry, innermost first.
std::vector<std::string> callStackSymbols();

// Reads the program's and its libraries' symbols on a thread of its own, once per process, so that the
// first stack taken later (for a runtime error) is not held up by it.
void prepareCallStackSymbols();

}  // namespace audrel::platform
