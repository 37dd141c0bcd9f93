// The C++ host interface as a host sees it: libaudrel.so and its public headers only, on the simulated
// machine (AUDREL_PLATFORM=sim), which starts without devices.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "HostRecorder.h"
#include "audrel/MacSonvarCpp.h"

namespace audrel::host_api {
namespace {

// Banner text the library writes when a log path is set; tests look for it in the log file and in
// captured standard output.
constexpr const char* kBanner = "Integrated Mac Sonvar v1.12.0 (Build Date: 2025-12-03)";

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "audrel-host-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX inside the buffer itself, so after the call
        // `pattern` names the new directory; a failure throws before `path_` is set.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Removes the whole tree, including any log files the library wrote into it.
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    // Reads the whole file as bytes; a file that cannot be opened gives an empty string, so
    // searches in it simply fail.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The microphone's record in the status JSON (keys come sorted, the record holds no nested object).
bool microphoneHasError(const std::string& status) {
    const auto start = status.find("\"microphoneCaptureState\":{");
    if (start == std::string::npos) return false;
    // The first '}' after the key closes the microphone record because it holds no nested object;
    // if none is found, npos minus start keeps the rest of the text.
    const auto record = status.substr(start, status.find('}', start) - start);
    return record.find("\"hasError\":true") != std::string::npos;
}

TEST(HostApiOnSim, AnInstalledDelegateReceivesTheAnswersBeforeTheRequestReturns) {
    HostRecorder host;
    MacSonvarCpp sonvar;
    sonvar.getStatus();  // no delegate yet: nothing reaches anyone
    sonvar.setDelegate(&host);
    // The status asked for before installation is not replayed to the new delegate.
    EXPECT_EQ(host.callbackCount(), 0u);

    sonvar.getDevices();
    ASSERT_EQ(host.deviceLists.size(), 1u);
    // The simulated machine has no devices, so the list is the empty JSON array.
    EXPECT_EQ(host.deviceLists.values()[0], "[]");
    sonvar.getStatus();
    ASSERT_EQ(host.statuses.size(), 1u);
    EXPECT_NE(host.statuses.values()[0].find("\"microphoneCaptureState\""), std::string::npos);
    EXPECT_NE(host.statuses.values()[0].find("\"systemAudioCaptureState\""), std::string::npos);
}

TEST(HostApiOnSim, AReplacementDelegateAloneReceivesLaterAnswers) {
    HostRecorder first, second;
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&first);
    sonvar.getStatus();
    sonvar.setDelegate(&second);
    sonvar.getStatus();
    sonvar.getDevices();
    EXPECT_EQ(first.statuses.size(), 1u);
    EXPECT_EQ(first.deviceLists.size(), 0u);
    EXPECT_EQ(second.statuses.size(), 1u);
    EXPECT_EQ(second.deviceLists.size(), 1u);
}

TEST(HostApiOnSim, ANullDelegateStillRunsRequestsButTheHostReceivesNothing) {
    HostRecorder host;
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&host);
    sonvar.setDelegate(nullptr);
    sonvar.getStatus();
    sonvar.getDevices();
    EXPECT_EQ(host.callbackCount(), 0u);
    // Installing again shows the requests still work.
    sonvar.setDelegate(&host);
    sonvar.getStatus();
    EXPECT_EQ(host.statuses.size(), 1u);
}

TEST(HostApiOnSim, TwoFacadesShareOneEngineAndTheDelegateInstalledLastReceivesEverything) {
    auto a = std::make_unique<MacSonvarCpp>();
    auto b = std::make_unique<MacSonvarCpp>();
    HostRecorder hostA, hostB;
    a->setDelegate(&hostA);
    b->setDelegate(&hostB);

    // Both facades reach one engine, which holds only the delegate installed last, here b's.
    a->getStatus();  // asked through a, answered to b's delegate
    EXPECT_EQ(hostA.statuses.size(), 0u);
    EXPECT_EQ(hostB.statuses.size(), 1u);

    a.reset();  // destroying the other facade changes nothing
    b->getDevices();
    EXPECT_EQ(hostB.deviceLists.size(), 1u);

    auto c = std::make_unique<MacSonvarCpp>();
    // Destroying b takes its installed adapter with it, even though c was created while b still
    // existed.
    b.reset();  // the installed adapter is gone: c reaches nobody until it installs its own
    c->getStatus();
    // hostB already holds the one status from the request made through a, so a sum of 1 shows that
    // c's request reached neither host.
    EXPECT_EQ(hostA.callbackCount() + hostB.statuses.size(), 1u);
    c->setDelegate(&hostA);
    c->getStatus();
    EXPECT_EQ(hostA.statuses.size(), 1u);
}

TEST(HostApiOnSim, ACompletionHandedOverBeforeTheFacadeIsDestroyedIsStillCalled) {
    Completion stopped;
    HostRecorder host;
    {
        MacSonvarCpp sonvar;
        sonvar.setDelegate(&host);
        sonvar.stopCapture(stopped.callback());
    }
    // Retiring only after the facade is gone makes any callback that arrives later show up in
    // afterRetirement.
    host.retire();
    ASSERT_TRUE(stopped.wait());
    EXPECT_EQ(stopped.values().size(), 1u);
    EXPECT_EQ(host.afterRetirement.load(), 0);
}

TEST(HostApiOnSim, LogPathIsTheTextUpToTheFirstNulAndInvalidUtf8ChangesNothing) {
    TempDir dir;
    MacSonvarCpp sonvar;
    sonvar.setConsoleLogLevel(ConsoleLogLevel::None);

    // The directory name is not valid UTF-8, so the library must leave logging as it was and write
    // no log file here.
    const auto invalid = dir.path() / "\xFF\xFE";
    std::filesystem::create_directory(invalid);
    sonvar.setLogPath(invalid.string());
    EXPECT_FALSE(std::filesystem::exists(invalid / "mac_exe.log"));

    const auto kept = dir.path() / "kept";
    const auto dropped = dir.path() / "kept" / "dropped";
    std::filesystem::create_directories(dropped);
    // The embedded NUL ends the path the library keeps, so the log goes to "kept" and not to
    // "kept/dropped".
    sonvar.setLogPath(kept.string() + std::string(1, '\0') + "/dropped");
    EXPECT_FALSE(std::filesystem::exists(dropped / "mac_exe.log"));
    ASSERT_TRUE(std::filesystem::exists(kept / "mac_exe.log"));
    EXPECT_NE(readFile(kept / "mac_exe.log").find(kBanner), std::string::npos);
}

TEST(HostApiOnSim, ConsoleLevelsOutsideTheEnumerationSilenceTheConsoleLikeNone) {
    TempDir dir;
    MacSonvarCpp sonvar;
    struct Case {
        int level;
        bool bannerOnConsole;
    };
    // Each case sets the console level and then sets the log path again, which writes the banner
    // anew; a showing case always follows a silenced one, so its result cannot be left over from
    // the case before.
    for (const Case c : {Case{2, true}, Case{5, false}, Case{1, true}, Case{-1, false}, Case{0, false}}) {
        sonvar.setConsoleLogLevel(static_cast<ConsoleLogLevel>(c.level));
        ::testing::internal::CaptureStdout();
        sonvar.setLogPath(dir.path().string());
        // Flushed before the capture ends, so no banner text is left sitting in stdout's buffer.
        std::fflush(stdout);
        const std::string console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(console.find(kBanner) != std::string::npos, c.bannerOnConsole) << "level " << c.level;
    }
}

TEST(HostApiOnSim, ASentryUserWithInvalidTextIsRefusedWithoutDisturbingTheEngine) {
    HostRecorder host;
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&host);
    sonvar.setSentryUser("\xC3\x28", "someone@example.com");
    sonvar.setSentryUser("user-1", "\xFF");
    // The explicit lengths keep the embedded NULs: "user-2", NUL and "tail" make 11 characters,
    // and "a@b", NUL and "c" make 5.
    sonvar.setSentryUser(std::string("user-2\0tail", 11), std::string("a@b\0c", 5));
    // A status still being answered shows that the refused users left the engine working.
    sonvar.getStatus();
    EXPECT_EQ(host.statuses.size(), 1u);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes after each match, so matches never overlap: "aa" occurs twice in "aaaa",
    // not three times.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The log file is the only witness a host has of a start that fails; it is read until it tells.
bool logEventuallyHolds(const std::filesystem::path& file, const std::string& part, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // The whole file is read again on every pass, because the library writes to it from its
        // own thread.
        if (occurrences(readFile(file), part) >= count) return true;
        std::this_thread::yield();
    }
    return false;
}

// Without devices the microphone cannot start: each start request logs its start and the microphone's
// failure, and the status records the failure; a start completion is never called.
TEST(HostApiOnSim, StartWithAnEmptyCompletionOrAnyMethodValueRunsTheStartRequest) {
    TempDir dir;
    HostRecorder host;
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&host);
    sonvar.setConsoleLogLevel(ConsoleLogLevel::None);
    sonvar.setLogPath(dir.path().string());
    const auto log = dir.path() / "mac_exe.log";
    std::size_t starts = 0;
    // The values include ones outside the named methods; every one must still run a start.
    for (const int method : {0, 1, 7, -1}) {
        sonvar.startCapture(static_cast<SystemAudioCaptureMethodCpp>(method), nullptr);
        ++starts;
        // Each start adds one failure line, so the count awaited grows with every pass: 1, then 2,
        // 3 and 4.
        EXPECT_TRUE(logEventuallyHolds(log, "Failure in microphone audio capture", starts)) << "method " << method;
    }
    EXPECT_EQ(occurrences(readFile(log), "Starting to capture audio..."), starts);
    EXPECT_TRUE(statusEventually(sonvar, host, microphoneHasError));
}

// System audio waits for the first microphone block: without a microphone neither starts, the start is
// never answered, and the status reads as the header says.
TEST(HostApiOnSim, WithoutAMicrophoneNothingStartsAndTheStatusSaysNoDevicesFound) {
    HostRecorder host;
    MacSonvarCpp sonvar;
    sonvar.setDelegate(&host);
    sonvar.setConsoleLogLevel(ConsoleLogLevel::None);
    auto completions = std::make_shared<std::atomic<int>>(0);
    // The counter is held through a shared pointer, so it lives as long as any copy of the
    // callback the library keeps.
    sonvar.startCapture(SystemAudioCaptureMethodCpp::CoreAudioTap, [completions](bool) { ++*completions; });
    // Exact text with the keys sorted; the microphone reports the error, and system audio stays
    // idle with no error.
    const std::string expected =
        R"({"microphoneCaptureState":{"errorMessage":"noDevicesFound","hasError":true,"status":"idle"},)"
        R"("systemAudioCaptureState":{"errorMessage":"","hasError":false,"status":"idle"}})";
    EXPECT_TRUE(statusEventually(sonvar, host, [&](const std::string& status) { return status == expected; }))
        << host.statuses.values().back();
    EXPECT_EQ(completions->load(), 0);
    EXPECT_EQ(host.microphoneBlockSizes.size(), 0u);
    EXPECT_EQ(host.systemAudioBlockSizes.size(), 0u);
}

}  // namespace
}  // namespace audrel::host_api
