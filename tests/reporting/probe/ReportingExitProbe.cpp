// Starts the shared reporting client, captures some errors and leaves the process at once; the exit tests
// watch how long the leaving takes and what reached their server.
//   reporting_exit_probe <dsn> exit|quick_exit <count>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/reporting/ReportingClient.h"

using namespace audrel::platform;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string dsn = argv[1];
    const std::string how = argv[2];
    const int count = std::atoi(argv[3]);

    auto& client = ReportingClient::shared();
    client.start([&](ReportingOptions& options) { options.dsn = dsn; });
    client.setUser(ReportingUser{"probe-user", std::string("probe@example.com")});
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) client.captureError({"ProbeError", i, "probe failure"});
    const auto took = std::chrono::steady_clock::now() - begin;
    std::printf("captured %d in %lld us\n", count,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    std::fflush(stdout);
    if (how == "quick_exit") std::quick_exit(0);
    std::exit(0);
}
