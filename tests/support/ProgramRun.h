/*
 * Runs a program directly with posix_spawn and gathers what it left. Standard output is read from
 * a pipe until end of file, standard error is read back from a temporary file named after this
 * process's id, and the exit status comes from waitpid. The environment and argument arrays point
 * into strings held in local vectors, which stay alive until the spawn.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

// What a finished program left behind.
struct ProgramRun {
    std::string out;  // standard output, byte for byte
    std::string err;
    int exitStatus = -1;  // -1: did not exit normally
};

// Runs `program` with `arguments` (as given, no shell) in this process's environment with every
// AUDREL_ variable replaced by `environment`, and collects its output. Standard error goes through a
// file so that reading one pipe cannot block the other.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "AUDREL_", 7) != 0) env.emplace_back(*e);
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers point into env's strings, so env must not grow or change after this loop.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const std::filesystem::path errFile = std::filesystem::temp_directory_path() /
                                          ("audrel-run-" + std::to_string(::getpid()) + ".err");
    int pipeFds[2];
    ProgramRun run;
    // If no pipe can be made, the result has empty output and exitStatus stays -1.
    if (::pipe(pipeFds) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end. Both original pipe descriptors are
    // closed in the child, so end of file arrives once the child's stdout closes.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        // posix_spawn returns its error number instead of setting errno.
        run.err = "could not start " + program + ": " + std::strerror(spawned);
        return run;
    }
    char buffer[4096];
    // A zero read is end of file. An interrupted read is retried, and any other error stops
    // reading.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) run.out.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal keeps exitStatus at -1.
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    // Read only after waitpid, so the child has finished writing its standard error.
    std::ifstream errIn(errFile);
    run.err.assign(std::istreambuf_iterator<char>(errIn), std::istreambuf_iterator<char>());
    std::filesystem::remove(errFile);
    return run;
}
