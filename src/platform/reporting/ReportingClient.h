#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/reporting/Envelope.h"
#include "platform/reporting/EnvelopeTransport.h"
#include "platform/reporting/ReportTypes.h"

namespace audrel::platform {

// The crash-and-error reporting service's client. Started with a well-formed DSN, it turns every capture
// into one envelope and hands it to a transport that posts it from a background thread; it also keeps the
// last captures in a bounded in-memory record (oldest dropped first) for inspection. Started with an empty
// DSN it records and sends nothing; a malformed DSN does the same after one warning line on stderr that
// names no part of the DSN. The DSN is a credential of the deployment: it is never logged.
//
// Every operation only takes a short lock around in-memory queues (no I/O, no waiting on anyone; the
// envelope is encoded on the transport's thread), so capture threads may call it. The shared client
// sends what is still queued when the process exits (`exit` or `quick_exit`), waiting at most 2 s.

struct ReportingOptions {
    std::string dsn;
};

class ReportingClient {
  public:
    static constexpr std::size_t kMaxReports = 100;
    static constexpr std::size_t kMaxBreadcrumbs = 100;

    // The process-wide client; never destroyed.
    static ReportingClient& shared();

    ReportingClient() = default;
    // `transport` tunes the queue, retries and timeouts of every transport this client makes.
    explicit ReportingClient(TransportSettings transport);
    // Abandons what the transport still holds.
    ~ReportingClient();
    ReportingClient(const ReportingClient&) = delete;
    ReportingClient& operator=(const ReportingClient&) = delete;

    // Applies the options the callback fills in. A later start replaces the options and forgets the user
    // and what was queued or recorded under the earlier ones.
    void start(const std::function<void(ReportingOptions&)>& configure);
    bool isEnabled() const;

    // Installs the current user (replacing any earlier one); absent removes it.
    void setUser(std::optional<ReportingUser> user);

    void captureError(ReportedError error);
    void addBreadcrumb(Breadcrumb breadcrumb);
    void captureEvent(ReportLevel level, std::string formattedMessage);
    void captureMessage(std::string message);

    // What was captured, oldest first; `takeReports` also empties the record (not the transport's queue).
    std::vector<Report> reports() const;
    std::vector<Report> takeReports();
    std::vector<Breadcrumb> breadcrumbs() const;
    // Waits until at least `count` reports are recorded; false when `timeout` passes first.
    bool waitForReports(std::size_t count, std::chrono::milliseconds timeout) const;

    // Envelopes delivered and dropped by the current transport (zero when nothing is being sent).
    TransportCounts deliveryCounts() const;
    // Waits until the current transport has delivered or dropped `envelopes` envelopes in all.
    bool waitUntilSettled(std::uint64_t envelopes, std::chrono::milliseconds timeout) const;

  private:
    void enqueue(Report report);
    std::string newEventId();
    std::shared_ptr<EnvelopeTransport> currentTransport() const;
    static void drainSharedAtExit();

    mutable std::mutex mutex_;
    mutable std::condition_variable reported_;
    const TransportSettings transportSettings_{};
    bool enabled_ = false;
    std::shared_ptr<EnvelopeTransport> transport_;
    std::optional<ReportingUser> user_;
    std::deque<Report> reports_;
    std::deque<TimedBreadcrumb> breadcrumbs_;
    std::mt19937_64 random_{std::random_device{}()};
};

// The DSN the deployment configured: the environment variable AUDREL_REPORTING_DSN when it is set,
// otherwise the value given at build time (empty by default).
std::string configuredReportingDsn(const char* buildTimeDsn);

}  // namespace audrel::platform
