// A library for the call-stack tests, built as several variants that differ only in the name of the hidden
// function: one build renamed over another then holds a different name at the same offset.
#define AUDREL_PROBE_JOIN(a, b) a##b
#define AUDREL_PROBE_NAME(variant) AUDREL_PROBE_JOIN(probeHiddenFrame, variant)

namespace {

// Internal linkage: only the symbol table names it, never the exported names.
[[gnu::noinline]] void* AUDREL_PROBE_NAME(AUDREL_PROBE_VARIANT)(void* (*callback)(void*), void* argument) {
    void* result = callback(argument);
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump that would leave no frame here
    return result;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] void* audrel_probe_call(void* (*callback)(void*), void* argument) {
    void* result = AUDREL_PROBE_NAME(AUDREL_PROBE_VARIANT)(callback, argument);
    asm volatile("" ::: "memory");
    return result;
}
