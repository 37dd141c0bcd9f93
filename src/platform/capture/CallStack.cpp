#include "platform/capture/CallStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef AUDREL_BACKTRACE_HEADER
#include AUDREL_BACKTRACE_HEADER
#endif

namespace audrel::platform {

namespace {

constexpr int kMostFrames = 64;

std::string demangled(const char* name) {
    if (std::strncmp(name, "_Z", 2) != 0) return name;
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? text.get() : name;
}

// "libaudrel.so.1(+0x89269)": the object that holds `pc` and the offset within it; our functions are not
// exported, so this is all the dynamic symbol table can tell about them.
std::string location(std::uintptr_t pc) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr)
        return "0x" + std::to_string(pc);
    const char* slash = std::strrchr(info.dli_fname, '/');
    char offset[32];
    std::snprintf(offset, sizeof offset, "(+0x%zx)", static_cast<std::size_t>(pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
    return std::string(slash != nullptr ? slash + 1 : info.dli_fname) + offset;
}

#ifdef AUDREL_BACKTRACE_HEADER

// Reads the symbol tables and debug information of the program and of every loaded library, also for
// functions they do not export. Made once: its caches live as long as the process.
backtrace_state* symbolizer() {
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
    return state;
}

// One reader at a time: a stack taken while the head start still reads waits for it rather than reading
// everything a second time (and the library's own synchronisation is invisible to thread checkers).
std::mutex symbolizerMutex;

struct Frame {
    std::uintptr_t pc;
    std::vector<std::string> names;  // the function, then the functions inlined into it, innermost first
};

void describe(backtrace_state* state, Frame& frame) {
    backtrace_pcinfo(
        state, frame.pc,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
            if (function == nullptr) return 0;
            std::string name = demangled(function);
            if (file != nullptr) name += " at " + std::string(file) + ":" + std::to_string(line);
            static_cast<Frame*>(data)->names.push_back(std::move(name));
            return 0;
        },
        [](void*, const char*, int) {}, &frame);
    if (!frame.names.empty()) return;
    backtrace_syminfo(
        state, frame.pc,
        [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
            if (symbol != nullptr) static_cast<Frame*>(data)->names.push_back(demangled(symbol));
        },
        [](void*, const char*, int) {}, &frame);
}

#endif

}  // namespace

std::vector<std::string> callStackSymbols() {
    void* frames[kMostFrames];
    const int count = ::backtrace(frames, kMostFrames);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
#ifdef AUDREL_BACKTRACE_HEADER
    std::lock_guard reading(symbolizerMutex);
#endif
    for (int i = 0; i < count; ++i) {
        const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
        std::string line = std::to_string(i) + "  " + location(pc);
#ifdef AUDREL_BACKTRACE_HEADER
        if (auto* state = symbolizer()) {
            // A return address points after the call: the call itself is one byte back.
            Frame frame{i == 0 ? pc : pc - 1, {}};
            describe(state, frame);
            for (const auto& name : frame.names) line += " " + name;
        }
#else
        Dl_info info{};
        if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) line += " " + demangled(info.dli_sname);
#endif
        out.push_back(std::move(line));
    }
    return out;
}

void prepareCallStackSymbols() {
#ifdef AUDREL_BACKTRACE_HEADER
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            std::thread([] { (void)callStackSymbols(); }).detach();
        } catch (const std::system_error&) {
            // Only a head start: the first stack reads them itself.
        }
    });
#endif
}

}  // namespace audrel::platform
