// The process-wide engine is never destroyed, on purpose; a leak checker must still see it as kept.
#include "EngineFixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define AUDREL_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AUDREL_LEAK_CHECKER 1
#endif
#endif
#ifdef AUDREL_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

using namespace audrel;
using namespace audrel::testing;

namespace {

class SonvarInstance : public EngineTest {};

}  // namespace

TEST_F(SonvarInstance, TheProcessWideEngineStaysReachableSoALeakCheckFindsNothing) {
    Sonvar& first = Sonvar::instance();
    EXPECT_EQ(&Sonvar::instance(), &first);
#ifdef AUDREL_LEAK_CHECKER
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
    GTEST_SKIP() << "leaks are checked in the AddressSanitizer build";
#endif
}
