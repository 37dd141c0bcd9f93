#include <gtest/gtest.h>

// Our own entry point: libaudrel.so exports the example host's `main`, which would win over one that
// sits in a static archive (gtest_main) linked after it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
