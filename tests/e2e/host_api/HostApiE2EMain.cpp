#include <gtest/gtest.h>

#include "E2eSupport.h"

// Our own entry point: libaudrel.so exports the example host's `main`.
int main(int argc, char** argv) {
    // Before any thread exists: the environment is not safe to change later.
    audrel::e2e::AudioServer::exportEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AUDREL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(AUDREL_TSAN)
// The library's suppressions are not seen from a shared library: the same ones, from the program
// (tsan.supp, where the reason stands), exported so that the sanitizer finds them.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:pa_mutex_lock\n";
}
#endif
