#pragma once

#include <filesystem>
#include <optional>

namespace audrel::platform {

// The user's Documents folder: $XDG_DOCUMENTS_DIR, else the XDG_DOCUMENTS_DIR entry of the user-dirs
// file ($XDG_CONFIG_HOME/user-dirs.dirs, default ~/.config/user-dirs.dirs), else $HOME/Documents.
// Absent when none of these can be made into an absolute path (no HOME).
std::optional<std::filesystem::path> documentsDirectory();

}  // namespace audrel::platform
