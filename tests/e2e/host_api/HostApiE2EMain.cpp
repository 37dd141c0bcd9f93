#include <gtest/gtest.h>

#include "E2eSupport.h"

// Our own entry point: libaudrel.so exports the example host's `main`.
int main(int argc, char** argv) {
    // Before any thread exists: the environment is not safe to change later.
    audrel::e2e::AudioServer::exportEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
