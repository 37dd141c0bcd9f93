#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace audrel::platform {

// Stand-in for the crash-and-error reporting service's client. It keeps what it captures in a bounded
// in-memory queue (oldest dropped first) that a transport, or a test, drains; nothing leaves the process
// yet. Until started with a non-empty DSN it records nothing. The DSN is a credential of the deployment:
// it is never logged or stored anywhere but here.
//
// Every operation only takes a short lock around an in-memory queue (no I/O, no waiting on anyone), so
// capture threads may call it.

enum class ReportLevel : std::uint8_t { debug, info, warning, error, fatal };

struct ReportingOptions {
    std::string dsn;
};

struct ReportingUser {
    std::string userId;
    std::optional<std::string> email;
    bool operator==(const ReportingUser&) const = default;
};

// The platform's error object: what kind of error, its number within that kind, and its text.
struct ReportedError {
    std::string kind;
    std::int64_t code = 0;
    std::string description;
    bool operator==(const ReportedError&) const = default;
};

struct Breadcrumb {
    ReportLevel level = ReportLevel::info;
    std::string message;
    bool operator==(const Breadcrumb&) const = default;
};

// One captured item: an error, an event or a message, with the user current when it was captured.
struct Report {
    enum class Kind : std::uint8_t { error, event, message };
    Kind kind = Kind::event;
    ReportLevel level = ReportLevel::error;
    std::string message;
    std::optional<ReportedError> error;
    std::optional<ReportingUser> user;
};

class ReportingClient {
  public:
    static constexpr std::size_t kMaxReports = 100;
    static constexpr std::size_t kMaxBreadcrumbs = 100;

    // The process-wide client; never destroyed.
    static ReportingClient& shared();

    ReportingClient() = default;
    ReportingClient(const ReportingClient&) = delete;
    ReportingClient& operator=(const ReportingClient&) = delete;

    // Applies the options the callback fills in. A later start replaces the options and forgets the user
    // and what was queued under the earlier ones.
    void start(const std::function<void(ReportingOptions&)>& configure);
    bool isEnabled() const;

    // Installs the current user (replacing any earlier one); absent removes it.
    void setUser(std::optional<ReportingUser> user);

    void captureError(ReportedError error);
    void addBreadcrumb(Breadcrumb breadcrumb);
    void captureEvent(ReportLevel level, std::string formattedMessage);
    void captureMessage(std::string message);

    // What is queued, oldest first; `takeReports` also empties the queue.
    std::vector<Report> reports() const;
    std::vector<Report> takeReports();
    std::vector<Breadcrumb> breadcrumbs() const;
    // Waits until at least `count` reports are queued; false when `timeout` passes first.
    bool waitForReports(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    void enqueue(Report report);

    mutable std::mutex mutex_;
    mutable std::condition_variable reported_;
    std::string dsn_;
    std::optional<ReportingUser> user_;
    std::deque<Report> reports_;
    std::deque<Breadcrumb> breadcrumbs_;
};

// The DSN the deployment configured: the environment variable AUDREL_REPORTING_DSN when it is set,
// otherwise the value given at build time (empty by default).
std::string configuredReportingDsn(const char* buildTimeDsn);

}  // namespace audrel::platform
