// Runs the built program on the simulated machine and compares what it prints, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ProgramRun.h"

#include <spawn.h>
#include <sys/wait.h>
#include <csignal>

namespace {

using Environment = std::map<std::string, std::string>;

// One table case: the arguments handed to runProgram, extra environment variables, and the exact
// standard output expected. name also becomes the generated test's suffix.
struct Row {
    const char* name;
    std::vector<std::string> arguments;
    Environment environment;
    std::string expected;
};

// gtest finds this overload by argument-dependent lookup in the same namespace as Row, so a
// failing case is printed by its name instead of as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Shared by rows with no arguments at all. The comparison is byte for byte, so the trailing
// newline is part of the expectation.
const std::string kNoArguments =
    "No arguments found. Add either \"audio\", \"screen\" or \"system_audio\" argument.\n";
// Any first argument except the three exact lowercase words gets this text, as the "camera",
// empty, "Audio" and "SCREEN" rows show.
const std::string kInvalid = "Invalid argument. Use \"audio\", \"screen\" or \"system_audio\" as a first argument.\n";
// Printed for every system_audio action when AUDREL_SIM_PROCESS_TAPS is "0", and it replaces the
// state line too.
const std::string kUnsupported = "System audio only capture is supported on macOS 14.2 and later\n";
// Holds only on a machine without /usr/bin/tccutil; the reset test below asserts that precondition
// before relying on this text.
const std::string kResetFailed =
    "Failed to reset permissions: /usr/bin/tccutil could not be launched: No such file or directory\n";

// The answer variable is set only when one is given. mic("denied") therefore has one entry, while
// mic("notDetermined", "grant") has two.
Environment mic(const char* state, const char* answer = nullptr) {
    Environment e{{"AUDREL_SIM_MICROPHONE", state}};
    if (answer != nullptr) e["AUDREL_SIM_MICROPHONE_ANSWER"] = answer;
    return e;
}

// Every row also expects exit status 0, the invalid-argument rows included. Actions match
// case-sensitively: "Request" and "status" only print the state. Extra arguments after a row's
// last used one are ignored. A row that leaves AUDREL_SIM_SCREEN unset expects "authorized" as the
// screen state.
const Row kRows[] = {
    {"NoArgument", {}, {}, kNoArguments},
    {"UnknownPermission", {"camera"}, {}, kInvalid},
    {"EmptyPermission", {""}, {}, kInvalid},
    {"PermissionDiffersOnlyInCase", {"Audio"}, {}, kInvalid},
    {"PermissionDiffersOnlyInCaseWithAction", {"SCREEN", "request"}, {}, kInvalid},

    {"AudioNotDetermined", {"audio"}, mic("notDetermined"), "not determined\n"},
    {"AudioRestricted", {"audio"}, mic("restricted"), "restricted\n"},
    {"AudioDenied", {"audio"}, mic("denied"), "denied\n"},
    {"AudioAuthorized", {"audio"}, mic("authorized"), "authorized\n"},
    {"AudioUnknownActionPrintsOnlyTheState", {"audio", "status"}, mic("denied"), "denied\n"},
    {"AudioActionDiffersOnlyInCase", {"audio", "Request"}, mic("notDetermined", "grant"), "not determined\n"},

    {"AudioRequestGranted", {"audio", "request"}, mic("notDetermined", "grant"),
     "not determined\nRequesting microphone permissions\nauthorized\n"
     "Microphone permission status is set as: not determined\n"},
    {"AudioRequestRefused", {"audio", "request"}, mic("notDetermined", "deny"),
     "not determined\nRequesting microphone permissions\ndenied\n"
     "Microphone permission status is set as: not determined\n"},
    {"AudioRequestAlreadyAuthorized", {"audio", "request"}, mic("authorized"),
     "authorized\nRequesting microphone permissions\nauthorized\nMicrophone permission status is set as: authorized\n"},
    {"AudioRequestRestricted", {"audio", "request", "ignored"}, mic("restricted", "grant"),
     "restricted\nRequesting microphone permissions\nrestricted\nMicrophone permission status is set as: restricted\n"},

    {"AudioReset", {"audio", "reset", "com.example.ignored"}, mic("denied"),
     "denied\nResseting microphone permissions\nresetAudioPermission()\n"},

    {"ScreenAuthorized", {"screen"}, {{"AUDREL_SIM_SCREEN", "authorized"}}, "authorized\n"},
    {"ScreenDenied", {"screen"}, {{"AUDREL_SIM_SCREEN", "denied"}}, "denied\n"},
    {"ScreenRequestPrintsNothingAfterItsAnnouncementWhenGranted", {"screen", "request"},
     {{"AUDREL_SIM_SCREEN", "denied"}, {"AUDREL_SIM_SCREEN_ANSWER", "grant"}},
     "denied\nRequesting screen capture permissions\n"},
    {"ScreenRequestPrintsNothingAfterItsAnnouncementWhenRefused", {"screen", "request"},
     {{"AUDREL_SIM_SCREEN", "denied"}, {"AUDREL_SIM_SCREEN_ANSWER", "deny"}},
     "denied\nRequesting screen capture permissions\n"},
    {"ScreenResetWithoutBundleIdentifier", {"screen", "reset"}, {{"AUDREL_SIM_SCREEN", "denied"}},
     "denied\nResetting screen capture permissions\nNo bundle identifier found.\n"},
    {"ScreenResetWithBundleIdentifier", {"screen", "reset", "com.example.app", "ignored"}, {},
     "authorized\nResetting screen capture permissions\n" + kResetFailed},
    {"ScreenUnknownAction", {"screen", "status"}, {{"AUDREL_SIM_SCREEN", "denied"}}, "denied\n"},

    {"SystemAudio", {"system_audio"}, {{"AUDREL_SIM_PROCESS_TAPS", "1"}}, "authorized\n"},
    {"SystemAudioIsAuthorizedWhateverTheOtherPermissions", {"system_audio"},
     {{"AUDREL_SIM_SCREEN", "denied"}, {"AUDREL_SIM_MICROPHONE", "denied"}}, "authorized\n"},
    {"SystemAudioRequest", {"system_audio", "request"}, {{"AUDREL_SIM_PROCESS_TAPS", "1"}},
     "authorized\nRequesting system audio capture permissions\n"},
    {"SystemAudioReset", {"system_audio", "reset"}, {},
     "authorized\nResetting system audio capture permissions\nresetSystemAudioCapturePermission()\n"},
    {"SystemAudioUnknownAction", {"system_audio", "status"}, {}, "authorized\n"},
    {"SystemAudioUnsupported", {"system_audio"}, {{"AUDREL_SIM_PROCESS_TAPS", "0"}}, kUnsupported},
    {"SystemAudioRequestUnsupported", {"system_audio", "request"}, {{"AUDREL_SIM_PROCESS_TAPS", "0"}}, kUnsupported},
    {"SystemAudioResetUnsupported", {"system_audio", "reset"}, {{"AUDREL_SIM_PROCESS_TAPS", "0"}}, kUnsupported},
};

// The fixture carries no state of its own; each kRows entry becomes one instance through the
// instantiation below.
class CommandLineTest : public ::testing::TestWithParam<Row> {};

TEST_P(CommandLineTest, PrintsExactlyTheseLinesAndExitsWithZero) {
    const Row& row = GetParam();
    // The row is copied so the shared table stays unchanged. AUDREL_PLATFORM is written after the
    // row's own entries, so it overrides any value a row might set.
    Environment environment = row.environment;
    environment["AUDREL_PLATFORM"] = "sim";

    // NUVRA_PERMISSIONS names the program under test; statusWithClosedStdout uses the same value
    // as the executable path.
    const ProgramRun run = runProgram(NUVRA_PERMISSIONS, row.arguments, environment);

    // Standard error is attached to each failure so a mismatch shows what the program reported.
    EXPECT_EQ(run.out, row.expected) << run.err;
    EXPECT_EQ(run.exitStatus, 0) << run.err;
}

// The generator turns each row's name into its test name, so names must stay unique and use only
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineResetTest, ABundleIdentifierWithShellMetacharactersReachesNoShell) {
    // The expected output depends on the reset tool being absent, so the test stops instead of
    // launching a real reset.
    ASSERT_FALSE(std::filesystem::exists("/usr/bin/tccutil")) << "this machine has the reset tool";
    // The directory is keyed by process id, for example audrel-perms-4242 under the temporary
    // directory, so parallel runs of the test binary do not share a marker.
    const auto dir = std::filesystem::temp_directory_path() / ("audrel-perms-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);  // an earlier process with the same number may have left its marker
    std::filesystem::create_directories(dir);
    const std::string marker = (dir / "shell-ran").string();
    // The identifier holds ";", "&&", "|", "$( )", backquotes and ">", and each of them would
    // create the marker file if a shell interpreted the string.
    const std::string identifier = "com.example.app; touch " + marker + " && touch " + marker + " | $(touch " +
                                   marker + ") `touch " + marker + "` > " + marker;

    // Only the platform is set, so the screen state is "authorized" here, as in the table's reset
    // row.
    const ProgramRun run = runProgram(NUVRA_PERMISSIONS, {"screen", "reset", identifier}, {{"AUDREL_PLATFORM", "sim"}});

    EXPECT_EQ(run.out, "authorized\nResetting screen capture permissions\n" + kResetFailed) << run.err;
    EXPECT_EQ(run.exitStatus, 0);
    // A missing marker after the run shows that no construct in the identifier was executed.
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::filesystem::remove_all(dir);
}

TEST(CommandLineFailureTest, APlatformThatCannotBeMadeIsReportedOnStandardErrorAndStillExitsWithZero) {
    // "maybe" is not a value the simulated microphone accepts, so the platform cannot be made.
    const ProgramRun run =
        runProgram(NUVRA_PERMISSIONS, {"audio"}, {{"AUDREL_PLATFORM", "sim"}, {"AUDREL_SIM_MICROPHONE", "maybe"}});

    // Nothing reaches standard output; the message names both the variable and its value, and the
    // exit status still stays 0.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("AUDREL_SIM_MICROPHONE is \"maybe\""), std::string::npos) << run.err;
    EXPECT_EQ(run.exitStatus, 0);
}

// Runs the program with its standard output on a pipe whose reading end is already closed; the raw
// wait status.
int statusWithClosedStdout(const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    ::close(fds[0]);
    // The program path becomes the first word, followed by the given arguments. argv borrows
    // pointers into words, so words must outlive the spawn call.
    std::vector<std::string> words = {NUVRA_PERMISSIONS};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string platform = "AUDREL_PLATFORM=sim";
    // The child's environment holds only AUDREL_PLATFORM=sim, so no simulated state variables from
    // this process reach it.
    char* envp[] = {platform.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end is duplicated onto the child's standard output, and the original descriptor is
    // then closed in the child only.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // The child starts with the default action for SIGPIPE whatever this process does with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The default-signal set takes effect only with POSIX_SPAWN_SETSIGDEF set, which is why both
    // calls are needed.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, NUVRA_PERMISSIONS, &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (spawned != 0) return -1;
    int status = 0;
    // waitpid is retried only while a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(CommandLineFailureTest, AReaderThatHasGoneLeavesTheExitStatusAtZero) {
    // Three runs: one that prints a state, one that prints the missing-argument message, and one
    // that goes through a request.
    for (const auto& arguments : {std::vector<std::string>{"audio"}, std::vector<std::string>{},
                                  std::vector<std::string>{"audio", "request"}}) {
        const int status = statusWithClosedStdout(arguments);
        // If the child was killed instead of exiting, the message shows the signal number, or -1
        // when it neither exited nor was signalled.
        ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
