#include "platform/reporting/ReportingClient.h"

#include <cstdlib>
#include <iterator>
#include <utility>

namespace audrel::platform {

ReportingClient& ReportingClient::shared() {
    // Never destroyed: capture threads may still report while the process exits.
    static auto* client = new ReportingClient();
    return *client;
}

void ReportingClient::start(const std::function<void(ReportingOptions&)>& configure) {
    ReportingOptions options;
    if (configure) configure(options);
    std::lock_guard lock(mutex_);
    dsn_ = std::move(options.dsn);
    user_.reset();
    reports_.clear();
    breadcrumbs_.clear();
}

bool ReportingClient::isEnabled() const {
    std::lock_guard lock(mutex_);
    return !dsn_.empty();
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
    std::lock_guard lock(mutex_);
    if (dsn_.empty()) return;
    if (breadcrumbs_.size() == kMaxBreadcrumbs) breadcrumbs_.pop_front();
    breadcrumbs_.push_back(std::move(breadcrumb));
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

void ReportingClient::enqueue(Report report) {
    {
        std::lock_guard lock(mutex_);
        if (dsn_.empty()) return;
        report.user = user_;
        if (reports_.size() == kMaxReports) reports_.pop_front();
        reports_.push_back(std::move(report));
    }
    reported_.notify_all();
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
        taken.swap(reports_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::vector<Breadcrumb> ReportingClient::breadcrumbs() const {
    std::lock_guard lock(mutex_);
    return {breadcrumbs_.begin(), breadcrumbs_.end()};
}

std::string configuredReportingDsn(const char* buildTimeDsn) {
    // Set but empty in the environment switches reporting off for that run.
    if (const char* fromEnvironment = std::getenv("AUDREL_REPORTING_DSN")) return fromEnvironment;
    return buildTimeDsn ? buildTimeDsn : "";
}

}  // namespace audrel::platform
