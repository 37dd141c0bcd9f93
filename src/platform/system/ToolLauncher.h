#pragma once

#include <string>
#include <variant>
#include <vector>

namespace audrel::platform::system {

// Why a tool could not be started.
struct LaunchError {
    int code = 0;             // the errno value the launch failed with
    std::string description;  // readable, names the tool and the reason
};

// Runs the program at `path` (no search of PATH) with `arguments` as its arguments after the program's
// own name, and waits until it ends. No shell is involved: each argument reaches the tool as one word,
// whatever characters it holds. The tool inherits this process's environment and its standard input,
// output and error; buffered C stdio output (std::cout included) is flushed first so the tool's lines
// land after the ones already written.
// Result: the tool's exit status (0-255), 128 + the number of the signal that ended it, or -1 when its
// status was lost (SIGCHLD ignored); or the reason it could not be launched.
std::variant<int, LaunchError> launchTool(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace audrel::platform::system
