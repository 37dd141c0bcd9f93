#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace audrel::platform {

// Where the reporting service takes this deployment's reports, read from its DSN
// "<scheme>://<public key>[:<secret>]@<host>[:<port>][<path>]/<project id>". The public key is a credential:
// nothing here prints it, and `problem` texts never quote the DSN.
struct ReportingDsn {
    std::string scheme;  // "http" or "https"
    std::string publicKey;
    std::string host;  // an IPv6 literal keeps its brackets
    std::optional<std::uint16_t> port;
    std::string path;  // between the host and the project id, without the trailing slash; often empty
    std::string projectId;

    // "<scheme>://<host>[:<port>]<path>/api/<project id>/envelope/"
    std::string envelopeUrl() const;
};

struct DsnParseResult {
    std::optional<ReportingDsn> dsn;
    std::string problem;  // why `dsn` is absent; names no part of the input
};

DsnParseResult parseReportingDsn(std::string_view text);

}  // namespace audrel::platform
