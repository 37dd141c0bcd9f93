/*
 * Splits a DSN into its scheme, public key, host, optional port, path and project id. Each part is
 * checked in the order it appears, and parsing returns at the first problem with a fixed text.
 * `envelopeUrl` joins the parts again, leaving the key out.
 */
#include "platform/reporting/ReportingDsn.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace audrel::platform {

namespace {

DsnParseResult malformed(std::string problem) {
    return {std::nullopt, std::move(problem)};
}

std::string lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool hasSpaceOrControl(std::string_view text) {
    // Bytes up to 0x20 cover the space and every C0 control, and 0x7f is DEL; bytes from 0x80 up
    // pass.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

}  // namespace

std::string ReportingDsn::envelopeUrl() const {
    std::string url = scheme + "://" + host;
    if (port) url += ":" + std::to_string(*port);
    return url + path + "/api/" + projectId + "/envelope/";
}

DsnParseResult parseReportingDsn(std::string_view text) {
    if (hasSpaceOrControl(text)) return malformed("it contains spaces or control characters");
    if (text.find_first_of("?#") != std::string_view::npos) return malformed("it has a query or fragment");

    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return malformed("it is not a URL");
    ReportingDsn dsn;
    // Lowercased before the check, so "HTTPS" is accepted and stored as "https".
    dsn.scheme = lowercase(text.substr(0, schemeEnd));
    if (dsn.scheme != "http" && dsn.scheme != "https") return malformed("its scheme is not http or https");

    const auto rest = text.substr(schemeEnd + 3);
    // The authority ends at the first '/' after the scheme, so `pathAndProject` always begins with
    // '/'.
    const auto authorityEnd = rest.find('/');
    if (authorityEnd == std::string_view::npos) return malformed("it has no project id");
    const auto authority = rest.substr(0, authorityEnd);
    const auto pathAndProject = rest.substr(authorityEnd);

    const auto at = authority.find('@');
    if (at == std::string_view::npos || authority.find('@', at + 1) != std::string_view::npos)
        return malformed("it has no single public key");
    const auto userInfo = authority.substr(0, at);
    // With no ':' the whole user info is the key.
    dsn.publicKey = std::string(userInfo.substr(0, userInfo.find(':')));  // a secret key, if any, is not used
    if (dsn.publicKey.empty()) return malformed("its public key is empty");

    auto hostPort = authority.substr(at + 1);
    std::string_view portText;
    if (hostPort.starts_with('[')) {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos) return malformed("its host is not a valid address");
        dsn.host = std::string(hostPort.substr(0, close + 1));
        const auto after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return malformed("its host is not a valid address");
            portText = after.substr(1);
            if (portText.empty()) return malformed("its port is not a number from 1 to 65535");
        }
    } else {
        // The first ':' splits host from port, so "h:1:2" yields the port text "1:2"; `from_chars`
        // stops at the second ':' and the end check rejects it.
        const auto colon = hostPort.find(':');
        dsn.host = std::string(hostPort.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = hostPort.substr(colon + 1);
            if (portText.empty()) return malformed("its port is not a number from 1 to 65535");
        }
    }
    if (dsn.host.empty() || dsn.host == "[]") return malformed("it has no host");
    if (!portText.empty()) {
        unsigned port = 0;
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // "0" and "65536" both parse but fail the range check, while a sign or trailing text fails
        // the error or end check.
        if (error != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535)
            return malformed("its port is not a number from 1 to 65535");
        dsn.port = static_cast<std::uint16_t>(port);
    }

    if (pathAndProject.find("//") != std::string_view::npos) return malformed("its path has an empty segment");
    // Because the text starts with '/', rfind always finds one. "/a/b/7" gives path "/a/b" and
    // project "7", "/7" gives an empty path, and a trailing '/' leaves the project id empty.
    const auto lastSlash = pathAndProject.rfind('/');
    dsn.projectId = std::string(pathAndProject.substr(lastSlash + 1));
    if (dsn.projectId.empty()) return malformed("it has no project id");
    dsn.path = std::string(pathAndProject.substr(0, lastSlash));
    return {std::move(dsn), {}};
}

}  // namespace audrel::platform
