/*
 * Drives resetScreenCapturePermission through a launch function that records each call and returns
 * either an exit status or a LaunchError, then checks the printed text. With a bundle identifier
 * it launches /usr/bin/tccutil once with "reset", "ScreenCapture" and that identifier, and drops
 * any later argument. A LaunchError's description is printed after a fixed prefix, and without an
 * identifier nothing is launched. microphoneStateText is checked for the four named states and for
 * "unknown" on any other value.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "PermissionsTool.h"

using namespace audrel::permissions;
using audrel::platform::capture::AuthorizationStatus;
using audrel::platform::system::LaunchError;

namespace {

// One recorded launch: the executable path and its arguments, without a leading program name.
struct Launch {
    std::string path;
    std::vector<std::string> arguments;
};

TEST(ScreenResetTest, RunsTheResetToolWithResetScreenCaptureAndTheIdentifierInThatOrder) {
    // The reset tool does not exist here, so the launched branch is driven through a stand-in.
    for (int exitStatus : {0, 1, 255}) {
        std::vector<Launch> launches;
        std::ostringstream out;
        // The first argument is the whole command line, so the identifier sits fourth after
        // program, "screen" and "reset", and "extra" after it must not reach the launch.
        resetScreenCapturePermission({"nuvra_permissions", "screen", "reset", "com.example.app", "extra"}, out,
                                     [&](const std::string& path, const std::vector<std::string>& arguments) {
                                         launches.push_back({path, arguments});
                                         return std::variant<int, LaunchError>(exitStatus);
                                     });
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].path, "/usr/bin/tccutil");
        EXPECT_EQ(launches[0].arguments, (std::vector<std::string>{"reset", "ScreenCapture", "com.example.app"}));
        EXPECT_EQ(out.str(), "Screen capture permissions reset.\n") << "exit status " << exitStatus;
    }
}

TEST(ScreenResetTest, ALaunchFailurePrintsItsDescription) {
    std::ostringstream out;
    // The error number EACCES travels in the LaunchError, but only its description text shows up
    // in the output.
    resetScreenCapturePermission({"p", "screen", "reset", "id"}, out, [](const std::string&, const std::vector<std::string>&) {
        return std::variant<int, LaunchError>(LaunchError{EACCES, "the tool may not run"});
    });
    EXPECT_EQ(out.str(), "Failed to reset permissions: the tool may not run\n");
}

TEST(ScreenResetTest, WithoutIdentifierNothingIsLaunched) {
    std::ostringstream out;
    bool launched = false;
    resetScreenCapturePermission({"p", "screen", "reset"}, out, [&](const std::string&, const std::vector<std::string>&) {
        launched = true;
        return std::variant<int, LaunchError>(0);
    });
    EXPECT_FALSE(launched);
    EXPECT_EQ(out.str(), "No bundle identifier found.\n");
}

TEST(MicrophoneStateTextTest, EachStatusHasItsTextAndAnyOtherValueIsUnknown) {
    EXPECT_EQ(microphoneStateText(AuthorizationStatus::notDetermined), "not determined");
    EXPECT_EQ(microphoneStateText(AuthorizationStatus::restricted), "restricted");
    EXPECT_EQ(microphoneStateText(AuthorizationStatus::denied), "denied");
    EXPECT_EQ(microphoneStateText(AuthorizationStatus::authorized), "authorized");
    // Values outside the four named statuses, here 4 and 200, fall through to "unknown" and do not
    // fail.
    EXPECT_EQ(microphoneStateText(static_cast<AuthorizationStatus>(4)), "unknown");
    EXPECT_EQ(microphoneStateText(static_cast<AuthorizationStatus>(200)), "unknown");
}

}  // namespace
