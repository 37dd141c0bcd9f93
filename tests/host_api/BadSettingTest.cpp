// A bad setting in the environment, through both host interfaces of libaudrel.so in a child process:
// no call throws, the process ends normally, and the setting's own text reaches the log once, the host
// as an error event and the status on both channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRun.h"

namespace {

struct Row {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string text;  // the setting's error, as it names the variable and its choices
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    {"UnknownPlatform", {{"AUDREL_PLATFORM", "bogus"}},
     "AUDREL_PLATFORM names no platform backend: \"bogus\" (use \"pulse\" or \"sim\")"},
    {"PlatformDiffersOnlyInCase", {{"AUDREL_PLATFORM", "SIM"}},
     "AUDREL_PLATFORM names no platform backend: \"SIM\" (use \"pulse\" or \"sim\")"},
    {"MicrophoneState", {{"AUDREL_PLATFORM", "sim"}, {"AUDREL_SIM_MICROPHONE", "maybe"}},
     "AUDREL_SIM_MICROPHONE is \"maybe\"; use one of \"authorized\", \"denied\", \"restricted\", \"notDetermined\""},
    {"MicrophoneAnswer", {{"AUDREL_PLATFORM", "sim"}, {"AUDREL_SIM_MICROPHONE_ANSWER", "yes"}},
     "AUDREL_SIM_MICROPHONE_ANSWER is \"yes\"; use one of \"grant\", \"deny\""},
    {"ScreenAccess", {{"AUDREL_PLATFORM", "sim"}, {"AUDREL_SIM_SCREEN", "on"}},
     "AUDREL_SIM_SCREEN is \"on\"; use one of \"authorized\", \"denied\""},
    {"ScreenAnswer", {{"AUDREL_PLATFORM", "sim"}, {"AUDREL_SIM_SCREEN_ANSWER", "later"}},
     "AUDREL_SIM_SCREEN_ANSWER is \"later\"; use one of \"grant\", \"deny\""},
    {"ProcessTaps", {{"AUDREL_PLATFORM", "sim"}, {"AUDREL_SIM_PROCESS_TAPS", "2"}},
     "AUDREL_SIM_PROCESS_TAPS is \"2\"; use one of \"1\", \"0\""},
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The text as the status JSON writes it: quotes escaped.
std::string inJson(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::size_t count(const std::vector<std::string>& all, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& line : all) n += line.starts_with(prefix) ? 1 : 0;
    return n;
}

class BadSetting : public ::testing::TestWithParam<Row> {};

TEST_P(BadSetting, EveryPublicCallAnswersAndTheProcessEndsNormally) {
    const Row& row = GetParam();
    const ProgramRun run = runProgram(AUDREL_SETTING_PROBE, {}, row.environment);
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    const auto out = lines(run.out);
    EXPECT_EQ(out.back(), "done");

    // Logged once at error level, by whichever call came first.
    std::size_t logged = 0;
    for (const auto& line : out) {
        if (line.find(row.text) == std::string::npos || line.find("event: ") != std::string::npos) continue;
        if (line.starts_with("cpp status: ") || line.starts_with("status: ")) continue;
        ++logged;
        EXPECT_NE(line.find("[Error]"), std::string::npos) << line;
    }
    EXPECT_EQ(logged, 1u) << run.out;

    for (const std::string prefix : {"cpp ", ""}) {
        SCOPED_TRACE(prefix.empty() ? "MacSonvar" : "MacSonvarCpp");
        EXPECT_EQ(count(out, prefix + "devices: []"), 1u) << run.out;
        // A start fails as one whose microphone cannot start: no completion, an error event.
        EXPECT_EQ(count(out, prefix + "start: "), 0u) << run.out;
        const std::string event = prefix.empty() ? "event: error MicrophoneAudioCapture " : "cpp event: 2 1 ";
        EXPECT_EQ(count(out, event + row.text), 1u) << run.out;
        EXPECT_EQ(count(out, prefix + "stop: false"), 1u) << run.out;
        ASSERT_EQ(count(out, prefix + "status: "), 1u) << run.out;
        for (const auto& line : out) {
            if (!line.starts_with(prefix + "status: ")) continue;
            const std::string error = "\"errorMessage\":\"" + inJson(row.text) + "\",\"hasError\":true";
            std::size_t records = 0;
            for (auto at = line.find(error); at != std::string::npos; at = line.find(error, at + 1)) ++records;
            EXPECT_EQ(records, 2u) << line;
        }
    }
}

// A host that holds a plain mutex around its commands and takes it in onEvent hears each start's
// failure, on a thread of the library, one event at a time, and before the stop that follows completes.
TEST_P(BadSetting, TheErrorEventReachesAHostThatHoldsItsLockAroundTheStart) {
    const Row& row = GetParam();
    const ProgramRun run = runProgram(AUDREL_LOCKED_HOST_PROBE, {}, row.environment);
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    const auto out = lines(run.out);
    EXPECT_EQ(count(out, "event: " + row.text), 2u) << run.out;
    EXPECT_EQ(count(out, "on the commanding thread: 0"), 1u) << run.out;
    EXPECT_EQ(count(out, "overlapping: 0"), 1u) << run.out;
    EXPECT_EQ(count(out, "before the stop completed: 2"), 1u) << run.out;
    EXPECT_EQ(out.back(), "done");
}

// A console set to None by the process's first call stays quiet, also for what making the engine logs.
TEST_P(BadSetting, AConsoleSetToNoneByTheFirstCallShowsNothing) {
    const ProgramRun run = runProgram(AUDREL_QUIET_CONSOLE_PROBE, {}, GetParam().environment);
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "done\n");
}

INSTANTIATE_TEST_SUITE_P(Table, BadSetting, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// An audio server out of reach: one warning line names the address the client library tried and its
// error, ahead of every error line, and the device list is empty.
TEST(UnreachableServer, OneWarningNamesTheAddressAndTheClientLibrarysErrorBeforeAnyError) {
    for (const std::string server : {"unix:/nonexistent/audrel-test-socket", "tcp:127.0.0.1:1"}) {
        SCOPED_TRACE(server);
        const ProgramRun run =
            runProgram(AUDREL_SETTING_PROBE, {"all"}, {{"AUDREL_PLATFORM", "pulse"}, {"PULSE_SERVER", server}});
        ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
        const auto out = lines(run.out);
        const std::string warning =
            "[Warning] > [Executable] Cannot connect to the audio server at " + server + ": Connection refused";
        std::size_t warnings = 0, firstWarning = out.size(), firstError = out.size();
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i].ends_with(warning)) {
                ++warnings;
                firstWarning = std::min(firstWarning, i);
            }
            if (out[i].find("[Error] > [") != std::string::npos) firstError = std::min(firstError, i);
        }
        EXPECT_EQ(warnings, 1u) << run.out;
        EXPECT_LT(firstWarning, firstError) << run.out;
        EXPECT_EQ(count(out, "cpp devices: []"), 1u) << run.out;
    }
}

TEST(UnreachableServer, AConsoleSetToNoneByTheFirstCallShowsNothing) {
    const ProgramRun run =
        runProgram(AUDREL_QUIET_CONSOLE_PROBE, {},
                   {{"AUDREL_PLATFORM", "pulse"}, {"PULSE_SERVER", "unix:/nonexistent/audrel-test-socket"}});
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "done\n");
}

TEST(BadSettingExampleHost, TheExampleHostAnswersAndExitsNormally) {
    const ProgramRun run = runProgram(AUDREL_EXAMPLE_LAUNCHER, {}, {{"AUDREL_PLATFORM", "bogus"}});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Message: []"), std::string::npos) << run.out;
    // The example returns without waiting for callbacks, so the error event may come after it has
    // ended; the log line names the setting either way.
    EXPECT_NE(run.out.find("[Error] > [Executable] AUDREL_PLATFORM names no platform backend"),
              std::string::npos)
        << run.out;
}

}  // namespace
