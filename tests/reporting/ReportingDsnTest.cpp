#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/reporting/Envelope.h"
#include "platform/reporting/ReportingDsn.h"

using namespace audrel::platform;

TEST(ReportingDsn, WellFormedDsnsNameTheirEnvelopeEndpoint) {
    struct Row {
        std::string dsn;
        std::string key;
        std::string host;
        std::optional<std::uint16_t> port;
        std::string url;
    };
    const std::vector<Row> rows = {
        {"https://abc123@o1.ingest.example.com/42", "abc123", "o1.ingest.example.com", std::nullopt,
         "https://o1.ingest.example.com/api/42/envelope/"},
        {"http://key@127.0.0.1:8080/7", "key", "127.0.0.1", 8080, "http://127.0.0.1:8080/api/7/envelope/"},
        {"HTTPS://key:oldsecret@host.example/sub/path/9", "key", "host.example", std::nullopt,
         "https://host.example/sub/path/api/9/envelope/"},
        {"http://key@[::1]:9000/3", "key", "[::1]", 9000, "http://[::1]:9000/api/3/envelope/"},
        {"https://key@host.example/project-name", "key", "host.example", std::nullopt,
         "https://host.example/api/project-name/envelope/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dsn);
        const auto parsed = parseReportingDsn(row.dsn);
        ASSERT_TRUE(parsed.dsn.has_value()) << parsed.problem;
        EXPECT_EQ(parsed.dsn->publicKey, row.key);
        EXPECT_EQ(parsed.dsn->host, row.host);
        EXPECT_EQ(parsed.dsn->port, row.port);
        EXPECT_EQ(parsed.dsn->envelopeUrl(), row.url);
    }
}

TEST(ReportingDsn, MalformedDsnsAreRefusedWithAReasonThatQuotesNothing) {
    const std::vector<std::string> rows = {
        "not a dsn",
        "sekrit@host.example/1",              // no scheme
        "ftp://sekrit@host.example/1",        // scheme
        "https://host.example/1",             // no key
        "https://@host.example/1",            // empty key
        "https://:sekrit@host.example/1",     // empty public part
        "https://sekrit@/1",                  // no host
        "https://sekrit@host.example",        // no project id
        "https://sekrit@host.example/",       // empty project id
        "https://sekrit@host.example:0/1",    // port out of range
        "https://sekrit@host.example:70000/1",
        "https://sekrit@host.example:80x/1",
        "https://sekrit@host.example:/1",
        "https://sekrit@[::1/1",              // unclosed IPv6 literal
        "https://sekrit@a@host.example/1",    // two user parts
        "https://sekrit@host.example/1?x=1",  // query
        "https://sekrit@host.example//1",     // empty path segment
        " https://sekrit@host.example/1",     // white space
    };
    for (const auto& dsn : rows) {
        SCOPED_TRACE(dsn);
        const auto parsed = parseReportingDsn(dsn);
        EXPECT_FALSE(parsed.dsn.has_value());
        EXPECT_FALSE(parsed.problem.empty());
        EXPECT_EQ(parsed.problem.find("sekrit"), std::string::npos);
        EXPECT_EQ(parsed.problem.find("host.example"), std::string::npos);
    }
}

TEST(ReportingEnvelope, FilePathsAreTakenOutOfReportedTexts) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"cannot open: No such file [/home/u/Documents/logs/mac_exe.log]", "cannot open: No such file [<path>]"},
        {"/var/tmp/x.wav could not be written", "<path> could not be written"},
        {"recording to ~/Documents/coreaudio_recording.wav failed", "recording to <path> failed"},
        {"path='/a/b', again \"/c/d\"", "path='<path>', again \"<path>\""},
        {"48000 Hz / mono, 1/2 done, see https://example.com/a/b", "48000 Hz / mono, 1/2 done, see https://example.com/a/b"},
        {"/tmp alone stays", "/tmp alone stays"},
        {"", ""},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(withoutPaths(text), expected) << text;
}
