#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/capture/CaptureSystem.h"
#include "platform/system/ToolLauncher.h"

namespace audrel::permissions {

// The command line's words, the program's own path first.
using Words = std::vector<std::string>;
using Launcher = std::function<std::variant<int, platform::system::LaunchError>(const std::string& path,
                                                                                 const std::vector<std::string>& arguments)>;

inline constexpr std::string_view kResetTool = "/usr/bin/tccutil";

// Writes `text` and a line feed, flushed at once so that a launched tool's output lands between lines.
void printLine(std::ostream& out, std::string_view text);

// "not determined", "restricted", "denied", "authorized"; "unknown" for any other value.
std::string_view microphoneStateText(platform::capture::AuthorizationStatus status);
// "authorized" or "denied".
std::string_view screenStateText(bool allowed);

// The whole program after start-up, on the main queue, against the process's platform backend. Calls
// `exit` exactly once, on the main queue, when the program is to end (always with status 0). A platform
// failure is written to standard error and ends the program the same way.
void runPermissionsTool(const Words& words, std::ostream& out, std::function<void()> exit);

// Asks for microphone access away from the main queue, prints the state after the answer there, then
// prints the closing line with `firstState` back on the main queue and calls `exit`.
void requestMicrophoneAccess(platform::capture::AuthorizationStatus firstState, platform::capture::CaptureSystem& capture,
                             std::ostream& out, std::function<void()> exit);
void resetAudioPermission(std::ostream& out);
// Runs the reset tool for the bundle identifier in words[3] (none: says so), with that identifier as one
// argument.
void resetScreenCapturePermission(const Words& words, std::ostream& out,
                                  const Launcher& launch = platform::system::launchTool);
void resetSystemAudioCapturePermission(std::ostream& out);

}  // namespace audrel::permissions
