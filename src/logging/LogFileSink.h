#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/BackendLevel.h"
#include "logging/FileAttributes.h"

namespace audrel {

class BackendLogger;

// The log-file destination. It appends to the file (after a marker line when the file existed), counts
// the characters written to it and, once the count reaches the size limit, moves the file to
// "<base>_yyyy-MM-dd_HHmmss.<ext>" (local time) in the same folder, starts a new file and keeps only the
// newest archive. Its own failures are written as lines to the other destinations of its owner.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::string_view appendMarker = "-- ** ** ** --";
    // Extended attributes that mark an archive: the destination's identifier, and the archive time.
    static constexpr const char* identifierAttribute = "user.audrel.log-identifier";
    static constexpr const char* archiveTimeAttribute = "user.audrel.archived-at";

    // Takes the file's current size as the running count; a file already at the limit is archived at
    // once (silently: without an owner there is no one to tell). `rawOut` receives the notice of a failed
    // write. `now` dates archives; `attributes` marks and recognises them.
    LogFileSink(std::filesystem::path file, std::uint64_t maxSize, Clock now, std::FILE* rawOut,
                FileAttributes attributes = FileAttributes::system());
    ~LogFileSink() override;

    // The file's name.
    const std::string& identifier() const { return identifier_; }

    // Joins `owner`: runs `publish` (which puts this destination in the owner's list) and opens the file,
    // both under this destination's lock, so that no record reaches it before the file is open.
    void attach(const BackendLogger& owner, const std::function<void()>& publish);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    void openFile();
    void closeFile();
    void writeLine(const spdlog::details::log_msg& msg);
    void writeOwnLine(BackendLevel level, std::string_view text);
    void writeRaw(std::string_view data);
    // To the owner's other destinations.
    void report(BackendLevel level, std::string_view text);
    // To the owner's other destinations and to this file.
    void reportToAll(BackendLevel level, std::string_view text);
    void rotate();
    void markArchive(const std::filesystem::path& archive, std::chrono::system_clock::time_point time);
    void removeOldArchives();
    std::optional<double> archiveNameTime(const std::string& name) const;
    // The attribute's value; nothing when the file has none. `unsupported` is set when the file's file
    // system cannot read attributes at all.
    std::optional<std::string> readAttribute(const std::filesystem::path& path, const char* name,
                                             bool& unsupported) const;

    const std::filesystem::path file_;
    const std::string identifier_;
    const std::string baseName_;
    const std::string extension_;
    const std::filesystem::path archiveFolder_;
    const std::uint64_t maxSize_;
    const Clock now_;
    std::FILE* const rawOut_;
    const FileAttributes attributes_;

    // Guarded by the sink's mutex.
    const BackendLogger* owner_ = nullptr;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool headerWritten_ = false;
    bool rotating_ = false;
    // Set once marking an archive failed for want of attribute support: from then on, archives in this
    // folder are known by their name.
    bool attributesUnsupported_ = false;
};

}  // namespace audrel
