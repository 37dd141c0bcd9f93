#include "logging/LogFileSink.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/version.h>
#include <unistd.h>
#include <utf8.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "logging/BackendLogger.h"
#include "logging/LineFormatter.h"

namespace audrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view libraryName = "spdlog";

// Code points of valid UTF-8: every byte that does not continue a sequence starts a character.
std::uint64_t countCharacters(std::string_view text) {
    return static_cast<std::uint64_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string describe(int error) {
    return std::strerror(error);
}

constexpr std::string_view kNotRegular = "Not a regular file";

// Opens the log file for appending, creating it when missing; -1 with `failure` set when that fails or
// the name holds anything but a regular file. Opened without blocking, so that a named pipe with no reader
// (or a device) cannot hold the caller, then checked by what was actually opened.
int openRegularFile(const fs::path& file, std::string& failure) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    struct stat status {};
    if (fd < 0) {
        const int error = errno;
        // A named pipe with no reader answers ENXIO: say what the name holds instead.
        const bool irregular = ::stat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
        failure = irregular ? std::string(kNotRegular) : describe(error);
        return -1;
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        failure = kNotRegular;
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

std::string fileUrl(const fs::path& file) {
    std::error_code ec;
    const auto absolute = fs::absolute(file, ec);
    const std::string path = (ec ? file : absolute).string();
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr) {
            url += static_cast<char>(c);
        } else {
            url += fmt::format("%{:02X}", c);
        }
    }
    return url;
}

std::string processLine() {
    // No application bundle here, so no version or build pieces.
    return fmt::format("{} PID: {}", program_invocation_short_name, ::getpid());
}

std::string libraryLine() {
    return fmt::format("{} Version: {}.{}.{} - Level: {}", libraryName, SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR,
                       SPDLOG_VER_PATCH, levelName(BackendLevel::debug));
}

// errno of an attribute call on a file system that keeps no (user) extended attributes (EOPNOTSUPP is
// the same number on Linux).
bool meansUnsupported(int error) {
    return error == ENOTSUP;
}

std::string stripDot(const std::string& extension) {
    return extension.starts_with('.') ? extension.substr(1) : extension;
}

}  // namespace

LogFileSink::LogFileSink(fs::path file, std::uint64_t maxSize, Clock now, std::FILE* rawOut,
                         FileAttributes attributes)
    : file_(std::move(file)),
      identifier_(file_.filename().string()),
      baseName_(file_.stem().string()),
      extension_(stripDot(file_.extension().string())),
      archiveFolder_(file_.has_parent_path() ? file_.parent_path() : fs::path(".")),
      maxSize_(maxSize),
      now_(std::move(now)),
      rawOut_(rawOut),
      attributes_(std::move(attributes)) {
    set_level(toSpdlog(BackendLevel::debug));
    std::error_code ec;
    const auto existing = fs::file_size(file_, ec);
    size_ = ec ? 0 : existing;
    std::lock_guard lock(mutex_);
    if (size_ >= maxSize_) rotate();
}

LogFileSink::~LogFileSink() {
    closeFile();
}

void LogFileSink::attach(const BackendLogger& owner, const std::function<void()>& publish) {
    std::lock_guard lock(mutex_);
    owner_ = &owner;
    publish();
    openFile();
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    writeLine(msg);
}

void LogFileSink::openFile() {
    if (owner_ == nullptr) return;
    closeFile();
    std::error_code ec;
    const bool existed = fs::exists(file_, ec);
    std::string failure;
    fd_ = openRegularFile(file_, failure);
    if (fd_ < 0) {
        report(BackendLevel::error, fmt::format("Attempt to open log file for {} failed: {}",
                                                existed ? "appending" : "writing", failure));
        return;
    }
    // Should the opening's own lines reach the limit, the file rotates once they are all written: a
    // rotation midway would finish this opening in the new file, with its header and "log to" lines twice.
    const bool inRotation = std::exchange(rotating_, true);
    if (existed) writeRaw(fmt::format("{}\n", appendMarker));
    if (!headerWritten_) {
        headerWritten_ = true;
        writeOwnLine(BackendLevel::info, processLine());
        writeOwnLine(BackendLevel::info, libraryLine());
    }
    reportToAll(BackendLevel::info, fmt::format("{} {} log to: {}", libraryName,
                                                existed ? "appending" : "writing", fileUrl(file_)));
    rotating_ = inRotation;
    if (!rotating_ && size_ >= maxSize_) rotate();
}

void LogFileSink::closeFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

void LogFileSink::writeLine(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::string_view text(line.data(), line.size());
    // The file is UTF-8 and counts characters: a byte outside any valid sequence becomes U+FFFD, so it
    // is both readable and counted (raw, a stray continuation byte would count as nothing).
    std::string repaired;
    if (!utf8::is_valid(text.begin(), text.end())) {
        repaired = utf8::replace_invalid(text);
        text = repaired;
    }
    if (fd_ >= 0) writeRaw(text);
    // The line feed that ends the line is not counted.
    size_ += countCharacters(text.ends_with('\n') ? text.substr(0, text.size() - 1) : text);
    if (size_ >= maxSize_ && !rotating_) rotate();
}

void LogFileSink::writeOwnLine(BackendLevel level, std::string_view text) {
    writeLine(spdlog::details::log_msg(spdlog::string_view_t{}, toSpdlog(level),
                                       spdlog::string_view_t(text.data(), text.size())));
}

void LogFileSink::writeRaw(std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd_, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            const auto notice =
                fmt::format("Unable to write to log file {}: {}\n", file_.string(), describe(errno));
            std::fwrite(notice.data(), 1, notice.size(), rawOut_);
            std::fflush(rawOut_);
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void LogFileSink::report(BackendLevel level, std::string_view text) {
    if (owner_ != nullptr) owner_->log(level, text, this);
}

void LogFileSink::reportToAll(BackendLevel level, std::string_view text) {
    if (owner_ == nullptr) return;
    report(level, text);
    writeOwnLine(level, text);
}

void LogFileSink::rotate() {
    rotating_ = true;
    const auto time = now_();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const fs::path archive =
        archiveFolder_ / fmt::format("{}_{:%Y-%m-%d_%H%M%S}.{}", baseName_, local, extension_);
    std::error_code ec;
    // A taken name (a rotation within the same second) leaves the file where it is.
    if (!fs::exists(archive, ec)) {
        closeFile();
        headerWritten_ = false;
        if (::rename(file_.c_str(), archive.c_str()) == 0) {
            markArchive(archive, time);
            report(BackendLevel::info,
                   fmt::format("Rotated file {} to {}", file_.string(), archive.string()));
            openFile();
        } else {
            const int error = errno;
            openFile();
            report(BackendLevel::error,
                   fmt::format("Unable to rotate file {}: {}", file_.string(), describe(error)));
        }
    }
    size_ = 0;
    removeOldArchives();
    rotating_ = false;
}

void LogFileSink::markArchive(const fs::path& archive, std::chrono::system_clock::time_point time) {
    const auto since1970 = std::chrono::duration<double>(time.time_since_epoch()).count();
    const std::string timeText = fmt::format("{}", since1970);
    for (const auto& [name, value] : {std::pair{identifierAttribute, std::string_view(identifier_)},
                                      std::pair{archiveTimeAttribute, std::string_view(timeText)}}) {
        if (attributes_.set(archive.c_str(), name, value.data(), value.size()) != 0) {
            const int error = errno;
            if (meansUnsupported(error)) attributesUnsupported_ = true;
            report(BackendLevel::error, fmt::format("Unable to set extended file attributes on file {}: {}",
                                                    archive.string(), describe(error)));
            return;
        }
    }
}

// "<base>_YYYY-MM-DD_HHMMSS.<ext>" → its local time as seconds since 1970.
std::optional<double> LogFileSink::archiveNameTime(const std::string& name) const {
    const std::string prefix = baseName_ + "_";
    const std::string suffix = "." + extension_;
    constexpr std::string_view shape = "dddd-dd-dd_dddddd";
    if (name.size() != prefix.size() + shape.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view stamp = std::string_view(name).substr(prefix.size(), shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
        if (shape[i] == 'd' ? !digit : stamp[i] != shape[i]) return std::nullopt;
    }
    auto number = [&](std::size_t at, std::size_t length) {
        return std::stoi(std::string(stamp.substr(at, length)));
    };
    std::tm local{};
    local.tm_year = number(0, 4) - 1900;
    local.tm_mon = number(5, 2) - 1;
    local.tm_mday = number(8, 2);
    local.tm_hour = number(11, 2);
    local.tm_min = number(13, 2);
    local.tm_sec = number(15, 2);
    local.tm_isdst = -1;
    return static_cast<double>(std::mktime(&local));
}

std::optional<std::string> LogFileSink::readAttribute(const fs::path& path, const char* name,
                                                      bool& unsupported) const {
    char value[256];
    const ssize_t length = attributes_.get(path.c_str(), name, value, sizeof value);
    if (length < 0) {
        unsupported = meansUnsupported(errno);
        return std::nullopt;
    }
    return std::string(value, static_cast<std::size_t>(length));
}

void LogFileSink::removeOldArchives() {
    struct Archive {
        fs::path path;
        double time;
    };
    std::vector<Archive> archives;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(archiveFolder_, ec)) {
        const auto& path = entry.path();
        bool unsupported = false;
        if (const auto id = readAttribute(path, identifierAttribute, unsupported)) {
            if (*id != identifier_) continue;
            const auto timeText = readAttribute(path, archiveTimeAttribute, unsupported).value_or("");
            char* end = nullptr;
            const double time = std::strtod(timeText.c_str(), &end);
            archives.push_back(
                {path, end != timeText.c_str() ? time : -std::numeric_limits<double>::infinity()});
        } else if (unsupported || attributesUnsupported_) {
            // Only where the file system keeps no extended attributes are our archives known by their
            // name; elsewhere a file without the mark is someone else's, whatever its name.
            if (const auto time = archiveNameTime(path.filename().string())) archives.push_back({path, *time});
        }
    }
    if (archives.size() <= 1) return;
    std::stable_sort(archives.begin(), archives.end(),
                     [](const Archive& a, const Archive& b) { return a.time > b.time; });
    for (auto it = archives.begin() + 1; it != archives.end(); ++it) {
        std::error_code removeError;
        fs::remove(it->path, removeError);
        if (removeError) {
            reportToAll(BackendLevel::error, fmt::format("Unable to delete old archived log file {}: {}",
                                                         it->path.string(), removeError.message()));
        }
    }
}

}  // namespace audrel
