/*
 * Keeps one reporting client's state behind a single mutex: whether reporting is on, the current
 * transport, the user, and bounded deques of recorded reports and breadcrumbs. `start` parses the
 * DSN and swaps in a new transport or none. Each capture funnels through `enqueue`, which copies
 * the user and breadcrumbs into a CapturedEvent under the lock and hands it to the transport after
 * releasing it. The shared instance is also published through an atomic pointer so that exit
 * handlers can reach its transport.
 */
#include "platform/reporting/ReportingClient.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "platform/reporting/ReportingDsn.h"

namespace audrel::platform {

namespace {

// Process exit waits at most 2 s for the reports: drain first, then cut the last transfer short.
constexpr std::chrono::milliseconds kExitDrain{1500};
constexpr std::chrono::milliseconds kExitStop{300};

// Set once, by `shared()`. It lets `start` recognise the shared client, and lets the exit handler
// find it without calling `shared()`, which would create one.
std::atomic<ReportingClient*> sharedClient{nullptr};

}  // namespace

ReportingClient& ReportingClient::shared() {
    // Never destroyed: capture threads may still report while the process exits.
    static auto* client = [] {
        auto* made = new ReportingClient();
        sharedClient = made;
        return made;
    }();
    return *client;
}

ReportingClient::ReportingClient(TransportSettings transport) : transportSettings_(transport) {}

ReportingClient::~ReportingClient() = default;

// Runs from the atexit and at_quick_exit handlers. It returns at once when no shared client was
// made or it has no transport; otherwise it closes that transport, draining for at most kExitDrain
// and then stopping within kExitStop.
void ReportingClient::drainSharedAtExit() {
    ReportingClient* client = sharedClient;
    if (!client) return;
    if (const auto transport = client->currentTransport()) transport->close(kExitDrain, kExitStop);
}

void ReportingClient::start(const std::function<void(ReportingOptions&)>& configure) {
    ReportingOptions options;
    if (configure) configure(options);
    DsnParseResult parsed;
    // An empty DSN leaves `parsed.dsn` absent with no problem text, so reporting goes off
    // silently; only a non-empty one is parsed.
    if (!options.dsn.empty()) parsed = parseReportingDsn(options.dsn);
    std::shared_ptr<EnvelopeTransport> next;
    if (parsed.dsn) {
        next = std::make_shared<EnvelopeTransport>(*parsed.dsn, transportSettings_);
        // Only the shared client registers exit handlers, and the once_flag keeps repeated starts
        // from registering them again.
        if (this == sharedClient.load()) {
            // Registered after the HTTP and TLS libraries set themselves up, so that it runs before
            // their own exit clean-up.
            static std::once_flag once;
            std::call_once(once, [] {
                std::atexit(drainSharedAtExit);
                std::at_quick_exit(drainSharedAtExit);
            });
        }
    }
    std::shared_ptr<EnvelopeTransport> previous;
    {
        std::lock_guard lock(mutex_);
        // `enabled_` is true exactly when `transport_` is non-null, which `enqueue` relies on when
        // it calls the transport without checking it.
        enabled_ = next != nullptr;
        previous = std::exchange(transport_, std::move(next));
        user_.reset();
        reports_.clear();
        breadcrumbs_.clear();
    }
    // Released after the lock is dropped, so shutting the old transport down never holds `mutex_`.
    // An `enqueue` that already copied the pointer keeps that transport alive until its send
    // returns.
    previous.reset();  // abandons what was queued under the earlier DSN
    // Only a non-empty DSN that failed to parse warns, and the line carries only the parser's
    // problem text.
    if (!options.dsn.empty() && !parsed.dsn) {
        const std::string line = "audrel: crash-and-error reporting is off: the DSN is malformed (" +
                                 parsed.problem + ")\n";
        std::fputs(line.c_str(), stderr);
    }
}

bool ReportingClient::isEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void ReportingClient::setUser(std::optional<ReportingUser> user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
}

void ReportingClient::captureError(ReportedError error) {
    Report report;
    report.kind = Report::Kind::error;
    report.level = ReportLevel::error;
    report.message = error.description;
    report.error = std::move(error);
    enqueue(std::move(report));
}

void ReportingClient::addBreadcrumb(Breadcrumb breadcrumb) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    // Breadcrumbs added while disabled are discarded; at kMaxBreadcrumbs the oldest is popped
    // first.
    if (!enabled_) return;
    if (breadcrumbs_.size() == kMaxBreadcrumbs) breadcrumbs_.pop_front();
    breadcrumbs_.push_back({std::move(breadcrumb), now});
}

void ReportingClient::captureEvent(ReportLevel level, std::string formattedMessage) {
    Report report;
    report.kind = Report::Kind::event;
    report.level = level;
    report.message = std::move(formattedMessage);
    enqueue(std::move(report));
}

void ReportingClient::captureMessage(std::string message) {
    Report report;
    report.kind = Report::Kind::message;
    report.level = ReportLevel::info;
    report.message = std::move(message);
    enqueue(std::move(report));
}

std::string ReportingClient::newEventId() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(32, '0');
    // Fills the 32 hex digits from two 64-bit draws, four bits per digit, lowest nibble first. It
    // must run under `mutex_`, since `random_` is shared.
    for (int half = 0; half < 2; ++half) {
        std::uint64_t bits = random_();
        for (int i = 0; i < 16; ++i, bits >>= 4) id[static_cast<std::size_t>(half * 16 + i)] = kHex[bits & 0xf];
    }
    id[12] = '4';                                                           // version 4
    // Takes the low two bits of the digit's character code, so the digit becomes 8, 9, a or b; for
    // example '7' (0x37) gives 3 and so 'b'.
    id[16] = kHex[8 + (static_cast<unsigned char>(id[16]) & 0x3)];          // variant 10xx
    return id;
}

void ReportingClient::enqueue(Report report) {
    CapturedEvent event;
    event.time = std::chrono::system_clock::now();
    std::shared_ptr<EnvelopeTransport> transport;
    {
        // The current user, every recorded breadcrumb and the transport pointer are all copied
        // under the lock, so a concurrent `start` cannot change them mid-send.
        std::lock_guard lock(mutex_);
        if (!enabled_) return;
        report.user = user_;
        event.eventId = newEventId();
        event.report = report;
        event.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
        transport = transport_;
        if (reports_.size() == kMaxReports) reports_.pop_front();
        reports_.push_back(std::move(report));
    }
    // `waitForReports` is woken first; the send then happens outside the lock.
    reported_.notify_all();
    transport->send(std::move(event));
}

bool ReportingClient::waitForReports(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return reported_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
}

std::vector<Report> ReportingClient::reports() const {
    std::lock_guard lock(mutex_);
    return {reports_.begin(), reports_.end()};
}

std::vector<Report> ReportingClient::takeReports() {
    std::deque<Report> taken;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the record under the lock, and the reports are moved into the vector
        // only after the lock is released.
        taken.swap(reports_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::vector<Breadcrumb> ReportingClient::breadcrumbs() const {
    std::lock_guard lock(mutex_);
    std::vector<Breadcrumb> crumbs;
    crumbs.reserve(breadcrumbs_.size());
    for (const auto& crumb : breadcrumbs_) crumbs.push_back(crumb.breadcrumb);
    return crumbs;
}

std::shared_ptr<EnvelopeTransport> ReportingClient::currentTransport() const {
    std::lock_guard lock(mutex_);
    return transport_;
}

TransportCounts ReportingClient::deliveryCounts() const {
    const auto transport = currentTransport();
    // With no transport these report nothing: the counts are zero, and `waitUntilSettled` returns
    // false without waiting.
    return transport ? transport->counts() : TransportCounts{};
}

bool ReportingClient::waitUntilSettled(std::uint64_t envelopes, std::chrono::milliseconds timeout) const {
    const auto transport = currentTransport();
    return transport && transport->waitUntilSettled(envelopes, timeout);
}

std::string configuredReportingDsn(const char* buildTimeDsn) {
    // Set but empty in the environment switches reporting off for that run.
    if (const char* fromEnvironment = std::getenv("AUDREL_REPORTING_DSN")) return fromEnvironment;
    // A null build-time value becomes an empty DSN, which leaves reporting off.
    return buildTimeDsn ? buildTimeDsn : "";
}

}  // namespace audrel::platform
