/*
 * Builds the reporting service's envelope text for one captured event. eventPayload turns the
 * report, its breadcrumbs and its user into a JSON object; encodeEnvelope dumps it and puts an
 * envelope header and an item header carrying the payload's byte length before it. Every free text
 * that goes out (error description, message, breadcrumb messages) passes through withoutPaths
 * first, and the release and client name both come from the build's version.
 */
#include "platform/reporting/Envelope.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#ifndef AUDREL_VERSION
#error "AUDREL_VERSION names the release in every report"
#endif

namespace audrel::platform {

namespace {

using nlohmann::json;

// Texts from the host or the system may hold invalid UTF-8; the service still gets the rest of them.
std::string dump(const json& value) {
    // Compact output with no indentation; invalid UTF-8 bytes are replaced instead of making the
    // dump throw, so one bad text cannot stop the whole report.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool opensToken(char previous) {
    return previous == ' ' || previous == '\t' || previous == '[' || previous == '(' || previous == '"' ||
           previous == '\'' || previous == '=' || previous == '<';
}

// A path runs up to the first of these or the end of the text, so a path holding a space is cut at
// the space and only its first part is judged.
bool closesToken(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ']' || c == ')' || c == '"' || c == '\'' || c == ',' ||
           c == ';' || c == '>';
}

json eventPayload(const CapturedEvent& event) {
    const Report& report = event.report;
    json payload = {
        {"event_id", event.eventId},
        {"timestamp", utcTimestamp(event.time)},
        {"platform", "native"},
        {"level", levelName(report.level)},
        {"release", reportingRelease()},
    };
    // An error becomes one exception value whose type and error domain are both its kind; without
    // an error the plain message is sent instead.
    if (report.error) {
        const ReportedError& error = *report.error;
        payload["exception"] = {
            {"values",
             json::array({{
                 {"type", error.kind},
                 {"value", withoutPaths(error.description)},
                 {"mechanism",
                  {{"type", "generic"},
                   {"handled", true},
                   {"meta", {{"ns_error", {{"code", error.code}, {"domain", error.kind}}}}}}},
             }})},
        };
    } else {
        payload["message"] = {{"formatted", withoutPaths(report.message)}};
    }
    if (!event.breadcrumbs.empty()) {
        json values = json::array();
        for (const auto& crumb : event.breadcrumbs)
            values.push_back({{"timestamp", utcTimestamp(crumb.time)},
                              {"level", levelName(crumb.breadcrumb.level)},
                              {"message", withoutPaths(crumb.breadcrumb.message)}});
        payload["breadcrumbs"] = {{"values", std::move(values)}};
    }
    if (report.user) {
        json user = {{"id", report.user->userId}};
        if (report.user->email) user["email"] = *report.user->email;
        payload["user"] = std::move(user);
    }
    return payload;
}

}  // namespace

std::string withoutPaths(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool startsPath = (text[i] == '/' || (text[i] == '~' && i + 1 < text.size() && text[i + 1] == '/')) &&
                                (i == 0 || opensToken(text[i - 1]));
        if (startsPath) {
            std::size_t end = i;
            while (end < text.size() && !closesToken(text[end])) ++end;
            const auto token = text.substr(i, end - i);
            // Needs two slashes: "open /home/u/a.wav failed" becomes "open <path> failed", while
            // "/tmp" has one slash and is copied as it is.
            if (std::count(token.begin(), token.end(), '/') >= 2) {
                result += "<path>";
                i = end;
                continue;
            }
        }
        // A slash that does not start a replaced path is copied alone, and the next characters are
        // checked again, so in "/a /b/c" only "/b/c" is replaced.
        result += text[i++];
    }
    return result;
}

std::string_view reportingClientName() {
    return "audrel/" AUDREL_VERSION;
}

std::string_view reportingRelease() {
    return "audrel@" AUDREL_VERSION;
}

std::string_view levelName(ReportLevel level) {
    switch (level) {
        case ReportLevel::debug: return "debug";
        case ReportLevel::info: return "info";
        case ReportLevel::warning: return "warning";
        case ReportLevel::error: return "error";
        case ReportLevel::fatal: return "fatal";
    }
    // A value outside the listed enumerators is reported as an error.
    return "error";
}

// Whole seconds are formatted by gmtime_r and the milliseconds are appended, so a time ending in
// 123 ms gives ".123Z".
std::string utcTimestamp(std::chrono::system_clock::time_point time) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis % 1000));
    return std::string(text, length) + fraction;
}

std::string encodeEnvelope(const CapturedEvent& event) {
    const std::string payload = dump(eventPayload(event));
    std::string envelope = dump(json{{"event_id", event.eventId}});
    envelope += '\n';
    // The length is the byte size of the dumped payload, which is exactly what follows the next
    // newline.
    envelope += dump(json{{"type", "event"}, {"length", payload.size()}});
    envelope += '\n';
    envelope += payload;
    envelope += '\n';
    return envelope;
}

std::string authenticationHeaderValue(const ReportingDsn& dsn) {
    return "Sentry sentry_version=7, sentry_client=" + std::string(reportingClientName()) +
           ", sentry_key=" + dsn.publicKey;
}

}  // namespace audrel::platform
