#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "ParsedEnvelope.h"
#include "platform/reporting/EnvelopeTransport.h"
#include "platform/reporting/ReportingClient.h"

using namespace audrel::platform;
using namespace std::chrono_literals;
using Request = LoopbackServer::Request;

namespace {

constexpr auto kPatience = std::chrono::milliseconds(10000);

void startWith(ReportingClient& client, std::string dsn) {
    client.start([&](ReportingOptions& options) { options.dsn = std::move(dsn); });
}

// Quick retries, so the tests that fail sends on purpose stay short.
TransportSettings quickRetries() {
    TransportSettings settings;
    settings.firstBackoff = 10ms;
    settings.attempts = 3;
    return settings;
}

bool isUtcTimestamp(const nlohmann::json& value) {
    static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

// What every envelope says the same way, whatever was captured.
void expectCommonFields(const Request& request, const ParsedEnvelope& envelope) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/42/envelope/");
    EXPECT_EQ(request.headers.at("content-type"), "application/x-sentry-envelope");
    const auto auth = parseAuthHeader(request.headers.at("x-sentry-auth"));
    EXPECT_EQ(auth.at("sentry_version"), "7");
    EXPECT_EQ(auth.at("sentry_key"), "testkey");
    EXPECT_EQ(auth.at("sentry_client"), "audrel/1.12.0");
    EXPECT_FALSE(auth.contains("sentry_secret"));

    const auto& event = envelope.event;
    EXPECT_TRUE(std::regex_match(event.at("event_id").get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(envelope.header.at("event_id"), event.at("event_id"));
    EXPECT_EQ(envelope.itemHeader.at("type"), "event");
    EXPECT_EQ(event.at("platform"), "native");
    EXPECT_EQ(event.at("release"), "audrel@1.12.0");
    EXPECT_TRUE(isUtcTimestamp(event.at("timestamp"))) << event.at("timestamp");
    EXPECT_EQ(event.at("user"), (nlohmann::json{{"id", "user-7"}, {"email", "user7@example.com"}}));
    // Nothing about the machine, its files or its audio goes out: only what was captured.
    const std::set<std::string> allowed = {"event_id", "timestamp", "platform", "level",      "release",
                                           "message",  "exception", "breadcrumbs", "user"};
    for (const auto& [key, value] : event.items()) EXPECT_TRUE(allowed.contains(key)) << key;
}

}  // namespace

TEST(ReportingDelivery, ErrorsEventsAndBreadcrumbsArriveAsEnvelopesWithTheUserAndTheAuthHeader) {
    LoopbackServer server;
    ReportingClient client;
    startWith(client, server.dsn());
    client.setUser(ReportingUser{"user-7", std::string("user7@example.com")});

    client.captureError({"CoreAudioTapCaptureError", 3, "Failed to create aggregate device"});
    ASSERT_TRUE(server.requests.waitForCount(1, kPatience));
    client.captureEvent(ReportLevel::error, "Microphone went silent");
    ASSERT_TRUE(server.requests.waitForCount(2, kPatience));
    client.addBreadcrumb({ReportLevel::info, "Default input changed"});
    client.addBreadcrumb({ReportLevel::warning, "Restarting the microphone"});
    client.captureError({"std::filesystem::filesystem_error", 2, "cannot open [/home/u/logs/mac_exe.log]"});
    ASSERT_TRUE(server.requests.waitForCount(3, kPatience));
    ASSERT_TRUE(client.waitUntilSettled(3, kPatience));
    EXPECT_EQ(client.deliveryCounts().delivered, 3u);

    const auto requests = server.requests.values();
    std::vector<ParsedEnvelope> envelopes;
    for (const auto& request : requests) {
        envelopes.push_back(parseEnvelope(request.body));
        expectCommonFields(request, envelopes.back());
    }
    EXPECT_NE(envelopes[0].event["event_id"], envelopes[1].event["event_id"]);

    const auto& error = envelopes[0].event;
    EXPECT_EQ(error.at("level"), "error");
    EXPECT_FALSE(error.contains("message"));
    EXPECT_FALSE(error.contains("breadcrumbs"));
    const auto& exception = error.at("exception").at("values").at(0);
    EXPECT_EQ(exception.at("type"), "CoreAudioTapCaptureError");
    EXPECT_EQ(exception.at("value"), "Failed to create aggregate device");
    EXPECT_EQ(exception.at("mechanism").at("meta").at("ns_error"),
              (nlohmann::json{{"code", 3}, {"domain", "CoreAudioTapCaptureError"}}));

    const auto& event = envelopes[1].event;
    EXPECT_EQ(event.at("level"), "error");
    EXPECT_EQ(event.at("message").at("formatted"), "Microphone went silent");
    EXPECT_FALSE(event.contains("exception"));

    const auto& withCrumbs = envelopes[2].event;
    EXPECT_EQ(withCrumbs.at("exception").at("values").at(0).at("value"), "cannot open [<path>]");
    EXPECT_EQ(requests[2].body.find("/home/u"), std::string::npos);
    const auto& crumbs = withCrumbs.at("breadcrumbs").at("values");
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0].at("level"), "info");
    EXPECT_EQ(crumbs[0].at("message"), "Default input changed");
    EXPECT_EQ(crumbs[1].at("level"), "warning");
    EXPECT_EQ(crumbs[1].at("message"), "Restarting the microphone");
    EXPECT_TRUE(isUtcTimestamp(crumbs[0].at("timestamp")));
}

TEST(ReportingDelivery, AMessageIsSentAtInfoAndAUserWithoutEmailHasOnlyItsId) {
    LoopbackServer server;
    ReportingClient client;
    startWith(client, server.dsn());
    client.captureMessage("before any user");
    client.setUser(ReportingUser{"only-id", std::nullopt});
    client.captureMessage("with a user");
    ASSERT_TRUE(server.requests.waitForCount(2, kPatience));
    const auto requests = server.requests.values();
    const auto first = parseEnvelope(requests[0].body).event;
    EXPECT_EQ(first.at("level"), "info");
    EXPECT_EQ(first.at("message").at("formatted"), "before any user");
    EXPECT_FALSE(first.contains("user"));
    EXPECT_EQ(parseEnvelope(requests[1].body).event.at("user"), (nlohmann::json{{"id", "only-id"}}));
}

TEST(ReportingDelivery, TextsThatAreNotUtf8StillMakeAValidEnvelope) {
    LoopbackServer server;
    ReportingClient client;
    startWith(client, server.dsn());
    client.captureMessage(std::string("bad \xff byte"));
    ASSERT_TRUE(server.requests.waitForCount(1, kPatience));
    const auto event = parseEnvelope(server.requests.values()[0].body).event;
    EXPECT_EQ(event.at("message").at("formatted"), "bad \xEF\xBF\xBD byte");
}

TEST(ReportingDelivery, APathBeforeTheProjectIdIsKeptInTheEndpoint) {
    LoopbackServer server;
    ReportingClient client;
    startWith(client, "http://testkey@127.0.0.1:" + std::to_string(server.port()) + "/relay/in/42");
    client.captureMessage("routed");
    ASSERT_TRUE(server.requests.waitForCount(1, kPatience));
    EXPECT_EQ(server.requests.values()[0].target, "/relay/in/api/42/envelope/");
}

TEST(ReportingDelivery, ServerErrorsAreRetriedUntilTheEnvelopeIsTaken) {
    LoopbackServer server;
    server.script({{500, ""}, {503, ""}});
    ReportingClient client(quickRetries());
    startWith(client, server.dsn());
    client.captureMessage("persistent");
    ASSERT_TRUE(server.requests.waitForCount(3, kPatience));
    ASSERT_TRUE(client.waitUntilSettled(1, kPatience));
    const auto requests = server.requests.values();
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(requests[1].body, requests[2].body);
    EXPECT_EQ(client.deliveryCounts().delivered, 1u);
    EXPECT_EQ(client.deliveryCounts().dropped, 0u);
}

TEST(ReportingDelivery, ARateLimitedSendWaitsForRetryAfter) {
    LoopbackServer server;
    server.script({{429, "Retry-After: 1\r\n"}});
    ReportingClient client(quickRetries());
    startWith(client, server.dsn());
    client.captureMessage("limited");
    ASSERT_TRUE(server.requests.waitForCount(2, kPatience));
    const auto requests = server.requests.values();
    EXPECT_GE(requests[1].arrived - requests[0].arrived, 1s);
    EXPECT_TRUE(client.waitUntilSettled(1, kPatience));
    EXPECT_EQ(client.deliveryCounts().delivered, 1u);
}

TEST(ReportingDelivery, AHugeRetryAfterWaitsTheLongestWaitInsteadOfOverflowing) {
    for (const char* seconds : {"9223372036854776", "9223372036854775807"}) {
        SCOPED_TRACE(seconds);
        LoopbackServer server;
        server.script({{429, std::string("Retry-After: ") + seconds + "\r\n"}});
        TransportSettings settings = quickRetries();
        settings.longestWait = 1500ms;
        ReportingClient client(settings);
        startWith(client, server.dsn());
        client.captureMessage("limited for ages");
        ASSERT_TRUE(server.requests.waitForCount(2, kPatience));
        const auto requests = server.requests.values();
        EXPECT_GE(requests[1].arrived - requests[0].arrived, settings.longestWait);
    }
}

TEST(ReportingDelivery, ClosingDropsAnEnvelopeWhoseRetryAfterHasNotPassedInsteadOfResendingIt) {
    LoopbackServer server;
    server.script({{429, "Retry-After: 30\r\n"}});
    EnvelopeTransport transport(*parseReportingDsn(server.dsn()).dsn, quickRetries());
    transport.send({std::string(32, 'a'), std::chrono::system_clock::now(), {}, {}});
    ASSERT_TRUE(transport.waitUntil([](const TransportCounts& c) { return c.retried == 1; }, kPatience));
    EXPECT_TRUE(transport.close(2000ms, 1000ms));
    EXPECT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(transport.counts().dropped, 1u);
    EXPECT_EQ(transport.counts().delivered, 0u);
}

TEST(ReportingDelivery, FailedSendsAreDroppedAfterTheirAttempts) {
    struct Row {
        const char* name;
        std::vector<LoopbackServer::Response> script;
        std::size_t expectedRequests;
    };
    const std::vector<Row> rows = {
        {"always 500", {{500, ""}, {500, ""}, {500, ""}}, 3},
        {"refused for good (400)", {{400, ""}}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackServer server;
        server.script(row.script);
        ReportingClient client(quickRetries());
        startWith(client, server.dsn());
        client.captureMessage("doomed");
        ASSERT_TRUE(client.waitUntilSettled(1, kPatience));
        EXPECT_EQ(client.deliveryCounts().dropped, 1u);
        EXPECT_EQ(client.deliveryCounts().delivered, 0u);
        EXPECT_EQ(server.requests.size(), row.expectedRequests);
    }
}

TEST(ReportingDelivery, ARefusedConnectionIsRetriedThenDropped) {
    ReportingClient client(quickRetries());
    startWith(client, "http://testkey@127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/42");
    client.captureError({"Kind", 1, "nobody listens"});
    ASSERT_TRUE(client.waitUntilSettled(1, kPatience));
    EXPECT_EQ(client.deliveryCounts().dropped, 1u);
}

TEST(ReportingDelivery, CapturesReturnWhileTheServerHoldsARequestUnanswered) {
    LoopbackServer server(LoopbackServer::Mode::hang);
    TransportSettings settings;
    settings.capacity = 3;
    ReportingClient client(settings);
    startWith(client, server.dsn());
    client.captureError({"Kind", 0, "first"});
    ASSERT_TRUE(server.requests.waitForCount(1, kPatience));
    // The transport's thread now waits on the network; none of these may wait with it.
    for (int i = 1; i < 10; ++i) {
        client.addBreadcrumb({ReportLevel::info, "crumb"});
        client.captureError({"Kind", i, "queued"});
    }
    EXPECT_EQ(client.reports().size(), 10u);
    EXPECT_EQ(server.requests.size(), 1u);
    // One in flight, the newest three queued, the oldest six pushed out of the full queue.
    EXPECT_EQ(client.deliveryCounts().dropped, 6u);
    EXPECT_EQ(client.deliveryCounts().delivered, 0u);
}

TEST(ReportingDelivery, DestroyingAClientCutsAnUnansweredSendShort) {
    LoopbackServer server(LoopbackServer::Mode::hang);
    {
        ReportingClient client;
        startWith(client, server.dsn());
        client.captureMessage("never answered");
        ASSERT_TRUE(server.requests.waitForCount(1, kPatience));
    }
    SUCCEED();  // the destructor returned although the request never got an answer
}

TEST(ReportingDelivery, ARestartAbandonsWhatWasQueuedUnderTheEarlierDsn) {
    LoopbackServer hanging(LoopbackServer::Mode::hang);
    LoopbackServer answering;
    ReportingClient client;
    startWith(client, hanging.dsn());
    client.captureMessage("stuck");
    ASSERT_TRUE(hanging.requests.waitForCount(1, kPatience));
    client.captureMessage("queued behind it");
    startWith(client, answering.dsn());
    client.captureMessage("after the restart");
    ASSERT_TRUE(answering.requests.waitForCount(1, kPatience));
    ASSERT_TRUE(client.waitUntilSettled(1, kPatience));
    EXPECT_EQ(parseEnvelope(answering.requests.values()[0].body).event["message"]["formatted"],
              "after the restart");
    EXPECT_EQ(answering.requests.size(), 1u);
    EXPECT_EQ(hanging.requests.size(), 1u);
}

TEST(ReportingDelivery, AMalformedDsnWarnsOnceWithoutTheKeyAndSendsNothing) {
    LoopbackServer server;
    ReportingClient client;
    const std::string secretKey = "f00dfacecafe";
    // No project id: the DSN cannot name an endpoint, though its host is our server.
    const std::string dsn = "http://" + secretKey + "@127.0.0.1:" + std::to_string(server.port()) + "/";
    ::testing::internal::CaptureStderr();
    startWith(client, dsn);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(client.isEnabled());
    client.captureError({"Kind", 1, "lost"});
    client.captureMessage("lost too");
    EXPECT_TRUE(client.reports().empty());
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
    EXPECT_NE(warnings.find("DSN is malformed"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find(secretKey), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("127.0.0.1"), std::string::npos) << warnings;
    // A well-formed start afterwards goes to the server: only it, never the malformed one.
    startWith(client, server.dsn());
    client.captureMessage("sent");
    ASSERT_TRUE(server.requests.waitForCount(1, kPatience));
    EXPECT_EQ(server.requests.size(), 1u);
}

TEST(ReportingDelivery, RestartsWhileOtherThreadsCaptureLeaveAWorkingTransport) {
    LoopbackServer server;
    const std::string refused = "http://testkey@127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/42";
    ReportingClient client(quickRetries());
    startWith(client, server.dsn());
    std::atomic<bool> capturing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&client, &capturing] {
            while (capturing) {
                client.addBreadcrumb({ReportLevel::info, "crumb"});
                client.captureEvent(ReportLevel::error, "from a capture thread");
            }
        });
    }
    for (int round = 0; round < 6; ++round) startWith(client, round % 2 ? server.dsn() : refused);
    capturing = false;
    for (auto& thread : threads) thread.join();

    startWith(client, server.dsn());
    client.captureMessage("after the restarts");
    ASSERT_TRUE(server.requests.waitUntil(
        [](const std::vector<Request>& requests) {
            return std::any_of(requests.begin(), requests.end(), [](const Request& r) {
                return r.body.find("after the restarts") != std::string::npos;
            });
        },
        kPatience));
}
