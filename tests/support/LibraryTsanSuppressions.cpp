// For programs that load libaudrel.so: the sanitizer looks for suppressions only among the program's own
// exported symbols, so the library's (PulseConnection.cpp, where the reason stands) are repeated here.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AUDREL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(AUDREL_TSAN)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:pa_mutex_lock\n";
}
#endif
