/*
 * Checks which log levels reach the console for each ConsoleLogLevel by redirecting the process's
 * standard output to a temporary file. StdoutCapture swaps file descriptor 1 for the file for as
 * long as it lives and puts the original back afterwards. shownLevels logs one probe line at info,
 * warning and error inside a capture and reports which of them appeared.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "EngineFixture.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

using Level = Sonvar::ConsoleLogLevel;

// Sends standard output to a file while alive; `text()` reads what was written so far.
class StdoutCapture {
  public:
    StdoutCapture() {
        // Flushes first so text buffered before the capture goes to the real output, not into the
        // file.
        std::fflush(stdout);
        // The duplicate keeps the original output open so the destructor can restore it.
        saved_ = ::dup(STDOUT_FILENO);
        // O_TRUNC clears whatever an earlier capture in this process left at the same path.
        const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDOUT_FILENO);
        ::close(file);
    }
    ~StdoutCapture() {
        // Flushed before the swap back so lines still in the stdio buffer land in the file.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::remove(path_.c_str());
    }
    std::string text() const {
        // Flushes before reading so lines still buffered by stdio are already in the file; text()
        // can be called more than once.
        std::fflush(stdout);
        std::ifstream file(path_);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

  private:
    // One path per process id, shared by every capture in this process.
    std::string path_ = "/tmp/audrel-stdout-" + std::to_string(::getpid()) + ".txt";
    int saved_ = -1;
};

// Which of an info, a warning and an error line the console shows.
std::string shownLevels(const std::string& probe) {
    StdoutCapture capture;
    const auto tag = NuvraLog::NuvraProcess::executable;
    NuvraLogger::shared().log(probe + " info", LogLevel::info, tag);
    NuvraLogger::shared().log(probe + " warning", LogLevel::warning, tag);
    NuvraLogger::shared().log(probe + " error", LogLevel::error, tag);
    const std::string text = capture.text();
    std::string shown;
    // Joins the found levels with commas in fixed order, e.g. warning and error found gives
    // "warning,error", nothing found gives "".
    for (const char* level : {"info", "warning", "error"})
        if (text.find(probe + " " + level) != std::string::npos)
            shown += shown.empty() ? level : std::string(",") + level;
    return shown;
}

class SonvarConsoleLevel : public EngineTest {};

}  // namespace

TEST_F(SonvarConsoleLevel, EachLevelSetsTheConsoleThresholdAsItsTableSays) {
    const std::pair<Level, const char*> rows[] = {{Level::none, ""},
                                                  {Level::all, "info,warning,error"},
                                                  {Level::info, "info,warning,error"},
                                                  {Level::warning, "warning,error"},
                                                  {Level::error, "error"}};
    // Each row logs its own numbered probe text.
    int probe = 0;
    for (const auto& [level, shown] : rows) {
        SCOPED_TRACE(Sonvar::rawValue(level));
        engine->setConsoleLogLevel(level);
        EXPECT_EQ(engine->consoleLogLevel(), level);
        EXPECT_EQ(shownLevels("probe " + std::to_string(++probe)), shown);
    }
}

TEST_F(SonvarConsoleLevel, ConstructionLeavesTheConsoleAloneAndSettingTheStoredLevelStillActs) {
    engine->setConsoleLogLevel(Level::all);
    const auto fresh = Sonvar::makeForTesting();
    // A new engine reports error as its stored level but does not reset the console: the level set
    // on the first engine (all) is still in effect.
    EXPECT_EQ(fresh->consoleLogLevel(), Level::error);
    EXPECT_EQ(shownLevels("fresh engine"), "info,warning,error");
    fresh->setConsoleLogLevel(Level::error);
    EXPECT_EQ(shownLevels("after setting error"), "error");
}

TEST_F(SonvarConsoleLevel, AValueOutsideTheEnumerationIsStoredAndActsAsNone) {
    engine->setConsoleLogLevel(Level::all);
    // Raw values outside the five enumerators read back as none and hide all three lines.
    for (const int raw : {5, 200, 255}) {
        SCOPED_TRACE(raw);
        engine->setConsoleLogLevel(static_cast<Level>(raw));
        EXPECT_EQ(engine->consoleLogLevel(), Level::none);
        EXPECT_EQ(Sonvar::rawValue(engine->consoleLogLevel()), "none");
        EXPECT_EQ(shownLevels("out of range " + std::to_string(raw)), "");
    }
}
