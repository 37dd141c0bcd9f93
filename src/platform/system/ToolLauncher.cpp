#include "platform/system/ToolLauncher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

extern char** environ;

namespace audrel::platform::system {

std::variant<int, LaunchError> launchTool(const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::fflush(nullptr);
    pid_t pid = 0;
    // glibc reports a failed exec (missing file, no permission) through posix_spawn's result.
    const int spawned = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0)
        return LaunchError{spawned, path + " could not be launched: " + std::system_category().message(spawned)};

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // With SIGCHLD ignored the child is reaped without us: it ran, but its status is lost.
        if (errno != EINTR) return -1;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace audrel::platform::system
