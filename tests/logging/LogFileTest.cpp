/*
 * Drives NuvraLogger against real files in a temporary folder to pin down its log file rules.
 * These cover the opening header lines and the marker before appended text. They also cover a
 * missing folder, a name that is a pipe and a failed write. The rest is rotation by counted
 * characters into archives that are named from the clock and marked with extended attributes. Each
 * test sets the destination with setLogPath, logs through the fixture's helpers, then reads the
 * log file, its archives and the console file. The clock is fixed before rotating so archive names
 * such as mac_exe_2026-03-04_050607.log can be written out in full.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utf8.h>

#include <chrono>
#include <csignal>
#include <future>
#include <regex>

#include "LoggerTestSupport.h"

namespace audrel::testing {
namespace {

// Matches the 23-character timestamp that begins each line, such as 2026-03-04 05:06:07.123.
const std::string datePattern = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
// Has no leading line feed, so it joins the last old line when that line is unterminated, as
// FileThatTheOpeningLinesBringToTheLimitIsArchivedAfterThem shows.
const std::string marker = "-- ** ** ** --\n";

std::string fileUrl(const fs::path& path) {
    return "file://" + path.string();
}

// Reads one extended attribute into a 256-byte buffer; a missing attribute, a longer value or any
// other failure gives nullopt. The value is taken by the returned length because it carries no
// terminator.
std::optional<std::string> attribute(const fs::path& path, const char* name) {
    char value[256];
    const ssize_t length = ::getxattr(path.c_str(), name, value, sizeof value);
    if (length < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(length));
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

using LogFileTest = LoggerTest;

TEST_F(LogFileTest, NewFileStartsWithHeaderLinesAndTheWritingLine) {
    logger->setLogPath(logs.string());
    logInfo("first");
    const auto lines = splitLines(logText());
    // Four lines: process id, library version with level, the destination line and the logged
    // message.
    ASSERT_EQ(lines.size(), 4u) << logText();
    const std::string info = datePattern + R"( \[Info\] > )";
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(info + "test_logging PID: " + std::to_string(::getpid()))))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(info + R"(spdlog Version: 1\.10\.\d+ - Level: Debug)")))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with("[Info] > spdlog writing log to: " + fileUrl(logFile()))) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("[Info] > [Executable] first"));
    // The console gets the "log to" line, not the header lines.
    const auto shown = splitLines(consoleText());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].ends_with("spdlog writing log to: " + fileUrl(logFile())));
}

TEST_F(LogFileTest, ExistingFileIsAppendedToAfterAMarker) {
    writeFile(logFile(), "old line\n");
    logger->setLogPath(logs.string());
    const auto text = logText();
    // The marker follows the old text directly, before any line the logger writes on opening.
    ASSERT_TRUE(text.starts_with("old line\n" + marker)) << text;
    EXPECT_NE(text.find("spdlog appending log to: " + fileUrl(logFile())), std::string::npos);
}

TEST_F(LogFileTest, EachFolderSettingAddsAMarkerToAnExistingFile) {
    struct Case {
        bool existedBefore;
        std::size_t markers;
    };
    // With a file there before, both settings append and each writes a marker. Without one, the
    // first setting creates the file and only the second appends, giving one marker.
    for (const auto& c : {Case{true, 2}, Case{false, 1}}) {
        fs::remove(logFile());
        if (c.existedBefore) writeFile(logFile(), "old line\n");
        logger->setLogPath(logs.string());
        logger->setLogPath(logs.string());
        const auto text = logText();
        EXPECT_EQ(countOf(text, marker), c.markers) << text;
        // The header lines come again with each new destination.
        EXPECT_EQ(countOf(text, " - Level: Debug\n"), 2u);
    }
}

TEST_F(LogFileTest, FolderChangeLeavesTheOldFileAsItWas) {
    const auto other = root / "other";
    fs::create_directory(other);
    logger->setLogPath(logs.string());
    logInfo("before");
    // After the switch, logText still reads the old file, which must stay unchanged as more is
    // logged.
    logger->setLogPath(other.string());
    const auto oldText = logText();
    logInfo("after");
    EXPECT_EQ(logText(), oldText);
    EXPECT_EQ(countOf(oldText, "[Executable] before"), 1u);
    const auto newText = readFile(other / "mac_exe.log");
    EXPECT_EQ(countOf(newText, "[Executable] after"), 1u);
    EXPECT_EQ(countOf(newText, "[Executable] before"), 0u);
}

TEST_F(LogFileTest, MissingFolderReportsOnTheConsoleAndCreatesNothing) {
    const auto missing = root / "missing";
    // The folder is not created, so the open fails; the error goes to the console, which keeps
    // showing later lines.
    logger->setLogPath(missing.string());
    logInfo("still on the console");
    EXPECT_FALSE(fs::exists(missing));
    const auto lines = splitLines(consoleText());
    ASSERT_EQ(lines.size(), 2u) << consoleText();
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(datePattern + R"( \[Error\] > Attempt to open log file )"
                                           R"(for writing failed: No such file or directory)")))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[Executable] still on the console"));
}

TEST_F(LogFileTest, ALogNameThatHoldsANamedPipeIsRefusedWithoutWaitingForAReader) {
    std::size_t refusals = 0;
    for (const bool withReader : {false, true}) {
        SCOPED_TRACE(withReader ? "a reader is waiting" : "no reader");
        // Each pass gets its own folder, because the first pass's pipe stays in place.
        const auto folder = root / (withReader ? "piped-read" : "piped");
        fs::create_directories(folder);
        const auto pipe = folder / "mac_exe.log";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        // With a reader present, an open for writing would not block, so this pass checks that the
        // pipe is refused as not a regular file all the same.
        const int reader = withReader ? ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        // setLogPath runs on another thread, so a blocking open shows up as the 10-second wait
        // running out instead of a hung test.
        auto set = std::async(std::launch::async, [&] { logger->setLogPath(folder.string()); });
        if (set.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let the stuck call go before failing, so the test can end.
            ::close(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK));
            FAIL() << "setLogPath waited on the pipe";
        }
        // get() rethrows anything setLogPath threw.
        set.get();
        if (reader >= 0) ::close(reader);
        // The pipe stays a pipe: it is not replaced by a regular file.
        EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);
        // The console keeps both passes, so the expected count is the number of passes so far.
        EXPECT_EQ(countOf(consoleText(), "[Error] > Attempt to open log file for appending failed: Not a regular file\n"),
                  ++refusals)
            << consoleText();
    }
}

TEST_F(LogFileTest, UnopenedFileIsTriedAgainAtTheNextRotation) {
    const auto late = root / "late";
    // The folder does not exist yet, so no file opens; creating it afterwards does not open one
    // either.
    logger->setLogPath(late.string());
    fs::create_directory(late);
    logInfo("not in any file");
    EXPECT_TRUE(fs::is_empty(late));

    // Lines still count while no file is open; the rotation finds no file to move and opens a new one.
    crossLimit(infoLineOverhead + std::string("not in any file").size());
    const auto text = readFile(late / "mac_exe.log");
    EXPECT_NE(text.find("spdlog writing log to: "), std::string::npos) << text;
    EXPECT_EQ(text.find("not in any file"), std::string::npos);
    // Moving the absent file fails with ENOENT and is reported, yet the rotation still opens a new
    // file.
    EXPECT_NE(consoleText().find("[Error] > Unable to rotate file " + (late / "mac_exe.log").string() +
                                 ": No such file or directory\n"),
              std::string::npos)
        << consoleText();
    logInfo("now in the file");
    // Lines after the rotation go into the file it opened.
    EXPECT_NE(readFile(late / "mac_exe.log").find("[Executable] now in the file"), std::string::npos);
}

// Lets no file of this process grow past its current size while alive (a write beyond fails with
// EFBIG), like a full disk for a regular file.
class FileSizeCap {
public:
    // Saves the current limit for the destructor and lowers only the soft limit, leaving the hard
    // one. It also ignores SIGXFSZ, whose default action ends the process when a write passes the
    // limit; while it is ignored, the write fails with EFBIG instead.
    explicit FileSizeCap(std::uintmax_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit cap{static_cast<rlim_t>(bytes), saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // The default action comes back only after the old limit is restored.
        std::signal(SIGXFSZ, SIG_DFL);
    }

private:
    rlimit saved_{};
};

TEST_F(LogFileTest, FailedWriteIsPrintedStraightToTheConsoleAndLoggingGoesOn) {
    // A log file far longer than the console, capped at its own size: only its writes fail.
    writeFile(logFile(), std::string(8192, 'x') + "\n");
    logger->setConsoleLogLevel(std::nullopt);  // the notice ignores the threshold
    logger->setLogPath(logs.string());
    {
        // The cap is the file's size after setLogPath added its marker and opening lines, so the
        // next write to it fails, while the much shorter console file stays under the cap. The cap
        // ends at the brace, before the console is read.
        const FileSizeCap cap(fs::file_size(logFile()));
        logInfo("lost");
    }
    const auto text = consoleText();
    const auto notice = "Unable to write to log file " + logFile().string() + ": File too large\n";
    // The console must begin with the notice, so nothing else, the appending line included,
    // reached it once its level was cleared.
    EXPECT_TRUE(text.starts_with(notice)) << text;
    EXPECT_EQ(text.find('['), std::string::npos) << "no date or level: " << text;
    EXPECT_EQ(logText().find("lost"), std::string::npos);
}

TEST_F(LogFileTest, FileAtTheLimitAlreadyIsArchivedAtOnce) {
    // Fixing the clock makes the archive name and the archived-at attribute predictable.
    const auto time = localTime(2026, 3, 4, 5, 6, 7);
    clock.set(time);
    // Twice sizeLimit: past the limit before anything is logged.
    const std::string old(2 * 1024 * 1024, 'a');
    writeFile(logFile(), old);
    logger->setLogPath(logs.string());

    const auto archive = logs / "mac_exe_2026-03-04_050607.log";
    ASSERT_EQ(archives(), std::vector<fs::path>{archive});
    EXPECT_EQ(readFile(archive), old);
    // The archive is marked with the live file's name and with the archive time in whole seconds
    // since the epoch; the later tests show rotations telling their own archives apart by these
    // marks.
    EXPECT_EQ(attribute(archive, "user.audrel.log-identifier"), "mac_exe.log");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    EXPECT_EQ(std::stoll(attribute(archive, "user.audrel.archived-at").value_or("0")), seconds);

    const auto text = logText();
    // The live file starts fresh: no marker, and a writing line where an existing file would get
    // an appending line.
    EXPECT_EQ(countOf(text, marker), 0u);
    EXPECT_NE(text.find("spdlog writing log to: "), std::string::npos);
    EXPECT_EQ(consoleText().find("Rotated file"), std::string::npos) << "no one to tell before it is added";
}

TEST_F(LogFileTest, FileAtTheLimitIsArchivedBeforeItIsOpened) {
    clock.set(localTime(2026, 3, 4, 5, 6, 7));
    // Exactly sizeLimit one-byte characters, so the count already equals the limit.
    const std::string old(sizeLimit, 'a');
    writeFile(logFile(), old);
    logger->setLogPath(logs.string());
    EXPECT_EQ(readFile(logs / "mac_exe_2026-03-04_050607.log"), old);
}

// A file just short of the limit is opened and appended to; its opening lines reach the limit, and it
// is archived once they are written, so the new file starts cleanly.
TEST_F(LogFileTest, FileThatTheOpeningLinesBringToTheLimitIsArchivedAfterThem) {
    clock.set(localTime(2026, 3, 4, 5, 6, 7));
    // One character short: the file is opened and appended to, and the marker and header lines
    // carry the count past the limit.
    const std::string old(sizeLimit - 1, 'a');
    writeFile(logFile(), old);
    logger->setLogPath(logs.string());

    const auto archived = splitLines(readFile(logs / "mac_exe_2026-03-04_050607.log"));
    ASSERT_EQ(archived.size(), 4u);
    // old has no trailing line feed, so the marker's text joins it on the first line.
    EXPECT_EQ(archived[0], old + marker.substr(0, marker.size() - 1));
    EXPECT_TRUE(archived[3].ends_with("[Info] > spdlog appending log to: " + fileUrl(logFile())));

    const auto lines = splitLines(logText());
    ASSERT_EQ(lines.size(), 3u) << logText();
    EXPECT_TRUE(lines[0].ends_with(" PID: " + std::to_string(::getpid())));
    EXPECT_TRUE(lines[1].ends_with(" - Level: Debug"));
    EXPECT_TRUE(lines[2].ends_with("[Info] > spdlog writing log to: " + fileUrl(logFile())));
    EXPECT_EQ(countOf(consoleText(), "appending log to"), 1u) << consoleText();
}

TEST_F(LogFileTest, RotatesAfterTheLineThatBringsTheCountExactlyToTheLimit) {
    clock.set(localTime(2026, 3, 4, 5, 6, 7));
    logger->setLogPath(logs.string());
    // Brings the count exactly to sizeLimit; for example, if the headers count 200, the line is
    // sizeLimit − 200 characters, and that line alone triggers rotation.
    logLineOf(sizeLimit - countedCharacters(logText()));
    EXPECT_EQ(archives(), std::vector<fs::path>{logs / "mac_exe_2026-03-04_050607.log"});
}

// Counted characters per unit: one for each, whatever its UTF-8 length.
class RotationTest : public LoggerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RotationTest, RotatesAfterTheLineThatReachesTheCharacterLimit) {
    clock.set(localTime(2026, 3, 4, 5, 6, 7));
    logger->setLogPath(logs.string());
    const auto counted = countedCharacters(logText());
    // Each unit counts as one character whatever its byte length, so this line ends one short of
    // the limit.
    logLineOf(sizeLimit - 1 - counted, GetParam());
    EXPECT_TRUE(archives().empty()) << "one character short of the limit";
    const auto fullText = logText();
    // A line of 46 + 1 characters takes the count to sizeLimit + 46, past the limit.
    logLineOf(infoLineOverhead + 1);

    const auto archive = logs / "mac_exe_2026-03-04_050607.log";
    ASSERT_EQ(archives(), std::vector<fs::path>{archive});
    // The archive holds everything up to and including the crossing line: sizeLimit − 1 + 47
    // characters.
    EXPECT_EQ(countedCharacters(readFile(archive)), sizeLimit - 1 + infoLineOverhead + 1);
    EXPECT_TRUE(readFile(archive).starts_with(fullText));
    const auto restarted = splitLines(logText());
    // The new file holds only the three opening lines, because the crossing line went into the
    // archive.
    ASSERT_EQ(restarted.size(), 3u);
    EXPECT_TRUE(restarted[0].ends_with(" PID: " + std::to_string(::getpid())));
    EXPECT_TRUE(restarted[2].ends_with("spdlog writing log to: " + fileUrl(logFile())));
    // The console hears of the move first, then of the new file.
    const auto shown = splitLines(consoleText());
    ASSERT_GE(shown.size(), 2u);
    EXPECT_TRUE(shown[shown.size() - 2].ends_with("[Info] > Rotated file " + logFile().string() + " to " +
                                                  archive.string()))
        << consoleText();
    EXPECT_TRUE(shown.back().ends_with("[Info] > spdlog writing log to: " + fileUrl(logFile())))
        << consoleText();
}

// Units of one to four bytes; each test is named by its unit's byte length.
INSTANTIATE_TEST_SUITE_P(Units, RotationTest,
                         ::testing::Values("x", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"),
                         [](const auto& info) { return "utf8_length_" + std::to_string(info.param.size()); });

// Each of these is not UTF-8 and is written, and counted, as one U+FFFD.
INSTANTIATE_TEST_SUITE_P(InvalidUnits, RotationTest, ::testing::Values("\x80", "\xFF", "\xE2\x82", "\xC0\xAF"),
                         [](const auto& info) { return "invalid_" + std::to_string(info.index); });

TEST_F(LogFileTest, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
    logger->setLogPath(logs.string());
    // In the expected text, three ill-formed runs become one replacement after a, two after b and
    // one after c.
    logInfo("a\xFF" "b\x80\x80" "c\xE2\x82");
    const auto text = logText();
    EXPECT_TRUE(utf8::is_valid(text.begin(), text.end()));
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_TRUE(splitLines(text).back().ends_with("[Executable] a" + replacement + "b" + replacement + replacement +
                                                  "c" + replacement))
        << text;
}

TEST_F(LogFileTest, RotationInTheSameSecondKeepsTheFileAndRestartsTheCount) {
    clock.set(localTime(2026, 3, 4, 5, 6, 7));
    logger->setLogPath(logs.string());
    // The first crossing archives the file under 05:06:07.
    crossLimit(countedCharacters(logText()));
    ASSERT_EQ(archives().size(), 1u);
    const auto first = archives().front();
    const auto firstText = readFile(first);

    // The count restarts at zero after a rotation, header lines included.
    crossLimit(0);
    // At the same second the archive name is taken, so the rotation keeps the file in place and
    // leaves the archive untouched.
    EXPECT_EQ(archives(), std::vector<fs::path>{first});
    EXPECT_EQ(readFile(first), firstText);
    // The kept file now holds more than sizeLimit bytes.
    EXPECT_GT(fs::file_size(logFile()), sizeLimit);
    EXPECT_EQ(countOf(consoleText(), "Rotated file"), 1u);

    // Had the count not restarted, this line would rotate now that the name is free.
    clock.advance(std::chrono::seconds(1));
    // Starting from zero, this line counts 47, far from the limit.
    logLineOf(infoLineOverhead + 1);
    EXPECT_EQ(archives(), std::vector<fs::path>{first});

    // The next rotation archives the grown file and deletes the older archive.
    crossLimit(infoLineOverhead + 1);
    const auto second = logs / "mac_exe_2026-03-04_050608.log";
    EXPECT_EQ(archives(), std::vector<fs::path>{second});
    // The file holds two crossings' worth of lines, so it is more than twice sizeLimit bytes.
    EXPECT_GT(fs::file_size(second), 2 * sizeLimit);
}

// Attribute calls that fail as they do on a file system without extended attributes.
FileAttributes unsupported(bool canRead) {
    // Only the failing calls are replaced; every other attribute call stays the system's.
    auto attributes = FileAttributes::system();
    attributes.set = [](const char*, const char*, const void*, std::size_t) {
        errno = ENOTSUP;
        return -1;
    };
    // With canRead, the real getxattr is kept, so reading works but no file can be marked.
    if (!canRead) {
        attributes.get = [](const char*, const char*, void*, std::size_t) -> ssize_t {
            errno = ENOTSUP;
            return -1;
        };
    }
    return attributes;
}

class WithoutAttributesTest : public LoggerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WithoutAttributesTest, ArchivesAreKnownByTheirName) {
    // Built with the fixture's console and clock but with the failing attribute calls.
    logger = std::make_unique<TestLogger>(console, [this] { return clock.now(); }, unsupported(GetParam()));
    // Only the first of these three has the live file's stem followed by a date-time; the other
    // two differ in suffix or in stem.
    writeFile(logs / "mac_exe_2001-01-01_000000.log", "archive from a file system without attributes\n");
    writeFile(logs / "mac_exe_notes.log", "not an archive\n");
    writeFile(logs / "other_2001-01-01_000000.log", "not ours\n");
    clock.set(localTime(2026, 3, 4, 5, 6, 7));
    logger->setLogPath(logs.string());
    // The crossing archives the live file and deletes the older unmarked archive, which in both
    // cases is known by its name alone.
    crossLimit(countedCharacters(logText()));

    const auto first = logs / "mac_exe_2026-03-04_050607.log";
    EXPECT_FALSE(fs::exists(logs / "mac_exe_2001-01-01_000000.log"));
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(logs / "mac_exe_notes.log"));
    EXPECT_TRUE(fs::exists(logs / "other_2001-01-01_000000.log"));
    // Marking the new archive fails, and that failure is reported once.
    EXPECT_EQ(countOf(consoleText(), "[Error] > Unable to set extended file attributes on file " + first.string() +
                                         ": Operation not supported\n"),
              1u)
        << consoleText();

    // Our own unmarked archive goes at the next rotation, as a marked one would.
    clock.advance(std::chrono::seconds(1));
    // A second later the archive name is free, so this crossing archives the file under a new
    // name.
    crossLimit(0);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(logs / "mac_exe_2026-03-04_050608.log"));
    EXPECT_TRUE(fs::exists(logs / "mac_exe_notes.log"));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, WithoutAttributesTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "attributes_readable_not_settable" : "no_attributes";
});

// Where attributes work, only a marked file is an archive: a user's file named like one is kept.
TEST_F(LogFileTest, FileNamedLikeAnArchiveButUnmarkedIsKeptWhereAttributesWork) {
    const auto users = logs / "mac_exe_2001-01-01_000000.log";
    writeFile(users, "a user's own file\n");
    clock.set(localTime(2026, 3, 4, 5, 6, 7));
    logger->setLogPath(logs.string());
    crossLimit(countedCharacters(logText()));
    // Moving a second on lets the second crossing archive under a new name and delete the marked
    // 050607 archive.
    clock.advance(std::chrono::seconds(1));
    crossLimit(0);

    // The user's file is untouched because it carries no identifier attribute.
    EXPECT_EQ(readFile(users), "a user's own file\n");
    EXPECT_FALSE(fs::exists(logs / "mac_exe_2026-03-04_050607.log"));
    EXPECT_TRUE(fs::exists(logs / "mac_exe_2026-03-04_050608.log"));
    EXPECT_EQ(consoleText().find("Unable to set extended file attributes"), std::string::npos) << consoleText();
}

TEST_F(LogFileTest, ArchiveOfAnotherIdentifierIsLeftAlone) {
    const auto foreign = logs / "mac_exe_2001-01-01_000000.log";
    writeFile(foreign, "someone else's\n");
    // Length 9 is the value without a terminator, the same form that attribute() reads back.
    ASSERT_EQ(::setxattr(foreign.c_str(), "user.audrel.log-identifier", "other.log", 9, 0), 0);
    clock.set(localTime(2026, 3, 4, 5, 6, 7));
    logger->setLogPath(logs.string());
    crossLimit(countedCharacters(logText()));
    // A different identifier spares the file, so archives() counts it along with the new archive.
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_EQ(archives().size(), 2u);
}

TEST_F(LogFileTest, FailedDeletionOfAnOldArchiveIsReportedToConsoleAndFile) {
    const auto stuck = logs / "mac_exe_2001-01-01_000000.log";
    // A non-empty folder under the archive's name, so deleting it as a file fails.
    fs::create_directories(stuck / "content");
    // Marked as an older archive of ours; a folder with content cannot be deleted as a file.
    ASSERT_EQ(::setxattr(stuck.c_str(), "user.audrel.log-identifier", "mac_exe.log", 11, 0), 0);
    ASSERT_EQ(::setxattr(stuck.c_str(), "user.audrel.archived-at", "978307200", 9, 0), 0);
    clock.set(localTime(2026, 3, 4, 5, 6, 7));
    logger->setLogPath(logs.string());
    crossLimit(countedCharacters(logText()));

    const std::string line = "[Error] > Unable to delete old archived log file " + stuck.string() + ": ";
    // The failure appears once in each of the console and the new log file, and the rotation still
    // produced its archive.
    EXPECT_EQ(countOf(consoleText(), line), 1u) << consoleText();
    EXPECT_EQ(countOf(logText(), line), 1u) << logText();
    EXPECT_TRUE(fs::exists(logs / "mac_exe_2026-03-04_050607.log"));
}

}  // namespace
}  // namespace audrel::testing
