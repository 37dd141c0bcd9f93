#include "platform/capture/CallStack.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace audrel::platform {

std::vector<std::string> callStackSymbols() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
    std::vector<std::string> out;
    if (!symbols) return out;
    for (int i = 0; i < count; ++i) out.emplace_back(std::to_string(i) + "  " + symbols.get()[i]);
    return out;
}

}  // namespace audrel::platform
