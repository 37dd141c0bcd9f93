/*
 * Checks how platform::documentsDirectory picks the documents folder. The XDG_DOCUMENTS_DIR
 * variable comes first. Next is the XDG_DOCUMENTS_DIR entry of user-dirs.dirs, read from
 * XDG_CONFIG_HOME or else HOME/.config. After that comes Documents under HOME, and no folder at
 * all when HOME is unset. The fixture builds on LoggerTest's temporary root, clears the three
 * variables the lookup reads and points HOME at a fresh folder there, so each result depends only
 * on what the test sets. The last test ties the lookup to the logger: a log path without a folder
 * falls back to the documents directory.
 */
#include "platform/system/DocumentsDirectory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "LoggerTestSupport.h"

namespace audrel::testing {
namespace {

// Saves and restores the variables the lookup reads.
class DocumentsDirectoryTest : public LoggerTest {
  protected:
    // LoggerTest::SetUp must run first, because it sets root, under which HOME is made.
    void SetUp() override {
        LoggerTest::SetUp();
        for (const char* name : names) {
            const char* value = std::getenv(name);
            // An unset variable is saved as nullopt, so TearDown unsets it again instead of giving
            // it an empty value.
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        // .config is created up front, so the tests can write user-dirs.dirs into it without
        // making the folder.
        home = root / "home";
        fs::create_directories(home / ".config");
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        LoggerTest::TearDown();
    }
    void writeUserDirs(const fs::path& config, const std::string& text) {
        // The stream truncates, so each call replaces the whole file and every case sees only its
        // own text.
        std::ofstream(config / "user-dirs.dirs") << text;
    }

    static constexpr const char* names[] = {"XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "HOME"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    fs::path home;
};

TEST_F(DocumentsDirectoryTest, PrefersTheEnvironmentVariable) {
    ::setenv("XDG_DOCUMENTS_DIR", "/srv/docs", 1);
    writeUserDirs(home / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    EXPECT_EQ(platform::documentsDirectory(), fs::path("/srv/docs"));
}

TEST_F(DocumentsDirectoryTest, ReadsTheUserDirsFile) {
    struct Case {
        std::string text;
        fs::path expected;
    };
    // An unquoted value, a $HOME that is only the start of a longer name and an empty file all
    // fall back to Documents under HOME.
    const std::vector<Case> cases{
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n",
         home / "Papers"},
        {"XDG_DOCUMENTS_DIR=\"/data/documents\"\n", "/data/documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home},
        {"XDG_DOCUMENTS_DIR=relative\n", home / "Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", home / "Documents"},
        {"", home / "Documents"},
    };
    for (const auto& c : cases) {
        writeUserDirs(home / ".config", c.text);
        EXPECT_EQ(platform::documentsDirectory(), c.expected) << c.text;
    }
}

TEST_F(DocumentsDirectoryTest, FindsTheUserDirsFileUnderXdgConfigHome) {
    const auto config = root / "config";
    fs::create_directory(config);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    writeUserDirs(config, "XDG_DOCUMENTS_DIR=\"$HOME/Elsewhere\"\n");
    EXPECT_EQ(platform::documentsDirectory(), home / "Elsewhere");
}

TEST_F(DocumentsDirectoryTest, FallsBackToDocumentsInHome) {
    EXPECT_EQ(platform::documentsDirectory(), home / "Documents");
}

TEST_F(DocumentsDirectoryTest, NamesNoFolderWithoutHome) {
    ::unsetenv("HOME");
    EXPECT_EQ(platform::documentsDirectory(), std::nullopt);
}

TEST_F(DocumentsDirectoryTest, LogPathWithoutFolderLogsIntoDocuments) {
    ::setenv("XDG_DOCUMENTS_DIR", logs.c_str(), 1);
    logger->setLogPath(std::nullopt);
    logInfo("in documents");
    EXPECT_NE(logText().find("[Executable] in documents"), std::string::npos);
}

}  // namespace
}  // namespace audrel::testing
