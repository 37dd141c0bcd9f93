/*
 * Finds the user's Documents folder in three steps. First, $XDG_DOCUMENTS_DIR if it holds an
 * absolute path. Next, the last valid XDG_DOCUMENTS_DIR line in the user-dirs file. Last,
 * $HOME/Documents. An unset and an empty environment variable are treated the same.
 */
#include "platform/system/DocumentsDirectory.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace audrel::platform {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// A value of the user-dirs file is "$HOME/<relative>" or an absolute path, in double quotes.
std::optional<std::filesystem::path> userDirsValue(std::string_view quoted,
                                                   const std::optional<std::string>& home) {
    // For example, with HOME=/home/u, "$HOME/Docs" gives /home/u/Docs and "$HOME" gives /home/u.
    // "$HOMEX" and an unquoted or relative value give nothing.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    std::string_view value = quoted.substr(1, quoted.size() - 2);
    constexpr std::string_view homePrefix = "$HOME";
    if (value.starts_with(homePrefix)) {
        if (!home) return std::nullopt;
        std::string_view rest = value.substr(homePrefix.size());
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        return std::filesystem::path(*home + std::string(rest));
    }
    if (value.starts_with('/')) return std::filesystem::path(value);
    return std::nullopt;
}

std::optional<std::filesystem::path> fromUserDirsFile(const std::optional<std::string>& home) {
    std::filesystem::path config;
    if (auto configHome = environment("XDG_CONFIG_HOME")) {
        config = *configHome;
    } else if (home) {
        config = std::filesystem::path(*home) / ".config";
    } else {
        return std::nullopt;
    }
    // A missing or unreadable file ends the loop at once and yields nothing.
    std::ifstream file(config / "user-dirs.dirs");
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    std::optional<std::filesystem::path> found;
    for (std::string line; std::getline(file, line);) {
        std::string_view text(line);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
            text.remove_suffix(1);
        if (!text.starts_with(key)) continue;
        // The last valid assignment wins, as when the file is sourced by a shell.
        if (auto value = userDirsValue(text.substr(key.size()), home)) found = std::move(value);
    }
    return found;
}

}  // namespace

std::optional<std::filesystem::path> documentsDirectory() {
    if (auto direct = environment("XDG_DOCUMENTS_DIR")) {
        std::filesystem::path path(*direct);
        // A relative value is ignored and the search moves on to the user-dirs file.
        if (path.is_absolute()) return path;
    }
    auto home = environment("HOME");
    if (auto fromFile = fromUserDirsFile(home)) return fromFile;
    if (home) return std::filesystem::path(*home) / "Documents";
    return std::nullopt;
}

}  // namespace audrel::platform
