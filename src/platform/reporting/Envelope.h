#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reporting/ReportTypes.h"
#include "platform/reporting/ReportingDsn.h"

namespace audrel::platform {

// The reporting service's wire format: one envelope per captured item, holding one event.

// Names this client in the authentication header and marks every event's release.
std::string_view reportingClientName();  // "audrel/<version>"
std::string_view reportingRelease();     // "audrel@<version>"

struct TimedBreadcrumb {
    Breadcrumb breadcrumb;
    std::chrono::system_clock::time_point time;
};

// Everything an envelope says, fixed at the moment of the capture.
struct CapturedEvent {
    std::string eventId;  // 32 lower-case hex digits
    std::chrono::system_clock::time_point time;
    Report report;
    std::vector<TimedBreadcrumb> breadcrumbs;
};

// Three lines: the envelope header (event id), the item header (type "event", payload length) and the
// event JSON. Only what the report holds goes in: no host name, no paths, no device or process details.
std::string encodeEnvelope(const CapturedEvent& event);

// "Sentry sentry_version=7, sentry_client=<client>, sentry_key=<public key>", the value of X-Sentry-Auth.
std::string authenticationHeaderValue(const ReportingDsn& dsn);

// "2026-01-31T23:59:59.123Z"
std::string utcTimestamp(std::chrono::system_clock::time_point time);

std::string_view levelName(ReportLevel level);

// The text with every absolute or home-relative file path of two or more levels ("/home/u/logs",
// "~/Documents/x.wav") replaced by "<path>": error texts may name the log folder or a recording.
std::string withoutPaths(std::string_view text);

}  // namespace audrel::platform
