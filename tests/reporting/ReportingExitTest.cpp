#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "ParsedEnvelope.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// What a probe run showed: its output, when it said it had captured, and when it was gone.
struct ProbeRun {
    std::string out;
    std::string err;
    std::optional<Clock::time_point> captured;
    std::optional<Clock::time_point> gone;
    int status = -1;
    // The probe's own measure of its capture calls, in microseconds.
    long long captureTook() const {
        const auto in = out.find(" in ");
        return in == std::string::npos ? -1 : std::stoll(out.substr(in + 4));
    }
    std::chrono::milliseconds exitTook() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(*gone - *captured);
    }
};

ProbeRun runProbe(const std::string& dsn, const std::string& how, int count) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    const std::string countText = std::to_string(count);
    std::vector<char*> argv = {const_cast<char*>(REPORTING_EXIT_PROBE), const_cast<char*>(dsn.c_str()),
                               const_cast<char*>(how.c_str()), const_cast<char*>(countText.c_str()),
                               nullptr};
    pid_t child = -1;
    EXPECT_EQ(::posix_spawn(&child, REPORTING_EXIT_PROBE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);

    // Both pipes reach their end when the probe has left (it starts nothing that outlives it).
    ProbeRun run;
    const auto deadline = Clock::now() + 30s;
    bool outOpen = true;
    bool errOpen = true;
    while ((outOpen || errOpen) && Clock::now() < deadline) {
        pollfd watched[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (::poll(watched, 2, 1000) <= 0) continue;
        char chunk[1024];
        for (int i = 0; i < 2; ++i) {
            if (!watched[i].revents) continue;
            const auto got = ::read(watched[i].fd, chunk, sizeof chunk);
            if (got <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(got));
            if (i == 0 && !run.captured && run.out.find('\n') != std::string::npos) run.captured = Clock::now();
        }
    }
    if (!outOpen && !errOpen) run.gone = Clock::now();
    if (outOpen || errOpen) ::kill(child, SIGKILL);
    ::waitpid(child, &run.status, 0);
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

constexpr int kCaptures = 5;

}  // namespace

TEST(ReportingExit, AnUnreachableOrSilentServerNeitherSlowsCaptureNorHoldsTheExitPastTwoSeconds) {
    struct Row {
        const char* name;
        std::optional<LoopbackServer::Mode> mode;  // none: nobody listens
        std::vector<LoopbackServer::Response> script;
        const char* how;
    };
    const std::vector<Row> rows = {
        {"refused", std::nullopt, {}, "exit"},
        {"answers 500", LoopbackServer::Mode::answer, std::vector<LoopbackServer::Response>(20, {500, ""}), "exit"},
        {"never answers", LoopbackServer::Mode::hang, {}, "exit"},
        {"never answers, quick_exit", LoopbackServer::Mode::hang, {}, "quick_exit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<LoopbackServer> server;
        std::string dsn = "http://testkey@127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/42";
        if (row.mode) {
            server.emplace(*row.mode);
            server->script(row.script);
            dsn = server->dsn();
        }
        const auto run = runProbe(dsn, row.how, kCaptures);
        ASSERT_TRUE(run.captured && run.gone) << run.out << run.err;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        EXPECT_LT(run.exitTook(), 2000ms);
        // Waiting on that server would take seconds; queuing the captures takes well under one.
        EXPECT_GE(run.captureTook(), 0) << run.out;
        EXPECT_LT(run.captureTook(), 1'000'000) << run.out;
        EXPECT_TRUE(run.err.empty()) << run.err;
    }
}

TEST(ReportingExit, WhatIsQueuedIsSentBeforeTheProcessLeaves) {
    for (const char* how : {"exit", "quick_exit"}) {
        SCOPED_TRACE(how);
        LoopbackServer server;
        const auto run = runProbe(server.dsn(), how, kCaptures);
        ASSERT_TRUE(run.captured && run.gone) << run.out << run.err;
        EXPECT_LT(run.exitTook(), 2000ms);
        // The server recorded each request before answering it, and the probe left after the answers.
        ASSERT_EQ(server.requests.size(), static_cast<std::size_t>(kCaptures));
        const auto requests = server.requests.values();
        for (int i = 0; i < kCaptures; ++i) {
            const auto event = parseEnvelope(requests[static_cast<std::size_t>(i)].body).event;
            EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["meta"]["ns_error"]["code"], i);
            EXPECT_EQ(event["user"]["id"], "probe-user");
        }
    }
}

TEST(ReportingExit, AMalformedDsnLeavesOneWarningLineWithoutTheKeyAndSendsNothing) {
    LoopbackServer server;
    const std::string key = "0123456789abcdef";
    const auto run = runProbe("http://" + key + "@127.0.0.1:" + std::to_string(server.port()), "exit", kCaptures);
    ASSERT_TRUE(run.captured && run.gone) << run.out << run.err;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("malformed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(key), std::string::npos) << run.err;
    EXPECT_EQ(server.requests.size(), 0u);
}
