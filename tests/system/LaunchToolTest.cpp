/*
 * Tests launchTool against a helper program, AUDREL_ARG_WRITER, which writes each argument after
 * its first, NUL-terminated, to the file named by the first and then exits 7. It also checks
 * failures: a missing tool, a file without the execute bit and a script with no interpreter line
 * each give a LaunchError with the errno code. A helper ended by SIGTERM must report 128 plus the
 * signal. Each test runs in its own temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/system/ToolLauncher.h"

using audrel::platform::system::LaunchError;
using audrel::platform::system::launchTool;
namespace fs = std::filesystem;

namespace {

class LaunchToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Including the process id and the test name keeps concurrent runs and separate tests
        // apart. remove_all clears anything left by an earlier run with the same name.
        dir = fs::temp_directory_path() / ("audrel-launch-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The words the helper received, as it wrote them.
    std::vector<std::string> receivedWords() const {
        std::ifstream in(dir / "args", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> words;
        std::string word;
        // Every word ends with a NUL from the helper, so an empty argument comes back as an empty
        // word. Any text after the last NUL would be dropped.
        for (char c : all) {
            if (c == '\0') {
                words.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        return words;
    }

    fs::path dir;
};

TEST_F(LaunchToolTest, EachArgumentReachesTheToolAsOneWordWithNoShellInBetween) {
    const std::string marker = (dir / "shell-ran").string();
    // Each word would split, expand, glob or create the marker if a shell came between them: a
    // semicolon, command substitution, backticks, redirection, a star, quotes, an empty word and a
    // newline.
    const std::vector<std::string> words = {
        "reset", "com.example.app; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
        "two words", "", "*", "'\"\\", "a|b&c>" + marker, "line\nbreak",
    };
    // The helper takes the first argument as the file to write, so only the words after it come
    // back.
    std::vector<std::string> arguments = {(dir / "args").string()};
    arguments.insert(arguments.end(), words.begin(), words.end());

    const auto result = launchTool(AUDREL_ARG_WRITER, arguments);

    ASSERT_TRUE(std::holds_alternative<int>(result));
    EXPECT_EQ(std::get<int>(result), 7);
    EXPECT_EQ(receivedWords(), words);
    // The marker is missing only if no shell ran any of the words.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LaunchToolTest, AMissingToolIsALaunchErrorNamingItAndTheReason) {
    const std::string missing = (dir / "no-such-tool").string();
    const auto result = launchTool(missing, {"reset"});

    ASSERT_TRUE(std::holds_alternative<LaunchError>(result));
    const auto& error = std::get<LaunchError>(result);
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.description, missing + " could not be launched: No such file or directory");
}

TEST_F(LaunchToolTest, AFileThatMayNotBeRunIsALaunchError) {
    const fs::path plain = dir / "not-executable";
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(plain) << "not a program\n";
    ::chmod(plain.c_str(), 0644);  // no execute bit: not even root may run it

    const auto result = launchTool(plain.string(), {});

    ASSERT_TRUE(std::holds_alternative<LaunchError>(result));
    EXPECT_EQ(std::get<LaunchError>(result).code, EACCES);
}

TEST_F(LaunchToolTest, AnExecutableTextWithoutInterpreterLineIsNotHandedToAShell) {
    const fs::path script = dir / "script";
    const fs::path marker = dir / "shell-ran";
    std::ofstream(script) << "touch " << marker.string() << "\n";
    ::chmod(script.c_str(), 0755);

    const auto result = launchTool(script.string(), {});

    ASSERT_TRUE(std::holds_alternative<LaunchError>(result));
    // The test expects ENOEXEC, not the fallback to a shell that some exec functions make. The
    // missing marker confirms that no shell ran.
    EXPECT_EQ(std::get<LaunchError>(result).code, ENOEXEC);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LaunchToolTest, AToolEndedByASignalReportsOneHundredTwentyEightPlusTheSignal) {
    // The helper raises SIGTERM on itself, so the expected status is 128 + SIGTERM (143 where
    // SIGTERM is 15).
    const auto result = launchTool(AUDREL_ARG_WRITER, {"--terminate"});

    ASSERT_TRUE(std::holds_alternative<int>(result));
    EXPECT_EQ(std::get<int>(result), 128 + SIGTERM);
}

}  // namespace
