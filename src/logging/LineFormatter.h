#pragma once

#include <spdlog/formatter.h>

#include <memory>
#include <string_view>

#include "logging/BackendLevel.h"

namespace audrel {

// "Verbose", "Debug", "Info", ... "None".
std::string_view levelName(BackendLevel level);

// The line of every destination: "yyyy-MM-dd HH:mm:ss.SSS [<Level>] > <message>\n", local time.
std::unique_ptr<spdlog::formatter> makeLineFormatter();

}  // namespace audrel
