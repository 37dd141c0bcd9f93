#include <gtest/gtest.h>

#include "E2eSupport.h"
#include "platform/Platform.h"

int main(int argc, char** argv) {
    // Before any thread exists: the environment is not safe to change later.
    audrel::e2e::AudioServer::exportEnvironment();
    audrel::platform::selectBackend(audrel::platform::BackendKind::pulse);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
