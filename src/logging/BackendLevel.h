#pragma once

#include <spdlog/common.h>

namespace audrel {

// The back end's level scale. A destination writes a record at or above its own level; `none` as a
// destination's level lets nothing through.
enum class BackendLevel : int {
    verbose,
    debug,
    info,
    notice,
    warning,
    error,
    severe,
    alert,
    emergency,
    none
};

// Sinks only compare levels as numbers and our formatter names them, so the back-end scale travels in
// spdlog's level field unchanged (its enum has a fixed int type, so every value is valid).
inline spdlog::level::level_enum toSpdlog(BackendLevel level) {
    return static_cast<spdlog::level::level_enum>(level);
}
inline BackendLevel fromSpdlog(spdlog::level::level_enum level) {
    return static_cast<BackendLevel>(level);
}

}  // namespace audrel
