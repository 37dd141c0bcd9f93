/*
 * Points the engine's reporting client at a local loopback server and checks the envelopes that
 * arrive: an error event carries the host's user and the earlier warning as its last breadcrumb, a
 * denied microphone start arrives as an exception, and a server that never answers does not hold
 * up audio blocks or the recording of further reports.
 */
#include "../reporting/LoopbackServer.h"
#include "../reporting/ParsedEnvelope.h"
#include "EngineFixture.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

class SonvarReporting : public EngineTest {
  protected:
    // Points the engine's reporting client at a test server, as a deployment's DSN would.
    void reportTo(const LoopbackServer& server) {
        // Only the DSN is set; the captured server is used only during this call.
        reporting().start([&](platform::ReportingOptions& options) { options.dsn = server.dsn(); });
    }

    std::shared_ptr<TapSource> tap = std::make_shared<TapSource>();
};

NuvraAudioEvent event(std::string message, NuvraAudioEventLevel level) {
    return NuvraAudioEvent(std::string("key"), std::move(message), level);
}

std::vector<nlohmann::json> eventsReceived(const LoopbackServer& server) {
    std::vector<nlohmann::json> events;
    // Keeps the event part of each request body, in the order the server received them.
    for (const auto& request : server.requests.values()) events.push_back(parseEnvelope(request.body).event);
    return events;
}

}  // namespace

TEST_F(SonvarReporting, ErrorEventsReachTheServiceWithTheHostsUserAndTheBreadcrumbsBeforeThem) {
    LoopbackServer server;
    reportTo(server);
    engine->setupSentryUser("host-user", std::string("host@example.com"));
    startAndReachSystemAudio(tap);
    tap->publishEvent(event("Output device changed", NuvraAudioEventLevel::warning));
    tap->publishEvent(event("Tap lost its device", NuvraAudioEventLevel::error));
    tap->drain();

    ASSERT_TRUE(server.requests.waitForCount(1, kPatience));
    // The last request is the error; the warning before it was sent only as a breadcrumb.
    const auto sent = eventsReceived(server).back();
    EXPECT_EQ(sent["level"], "error");
    EXPECT_EQ(sent["message"]["formatted"], "Tap lost its device");
    EXPECT_EQ(sent["user"], (nlohmann::json{{"id", "host-user"}, {"email", "host@example.com"}}));
    const auto& crumbs = sent["breadcrumbs"]["values"];
    ASSERT_FALSE(crumbs.empty());
    EXPECT_EQ(crumbs.back()["message"], "Output device changed");
    EXPECT_EQ(crumbs.back()["level"], "warning");
}

TEST_F(SonvarReporting, AFailedMicrophoneStartReachesTheServiceAsAnError) {
    LoopbackServer server;
    reportTo(server);
    // With no email, the user sent holds only the id.
    engine->setupSentryUser("host-user", std::nullopt);
    microphone.denyAccess();
    start(tap);
    ASSERT_TRUE(reporting().waitForReports(2, kPatience));  // the error event and the start failure
    ASSERT_TRUE(server.requests.waitForCount(2, kPatience));

    const auto events = eventsReceived(server);
    const auto failure = std::find_if(events.begin(), events.end(),
                                      [](const nlohmann::json& e) { return e.contains("exception"); });
    ASSERT_NE(failure, events.end());
    EXPECT_EQ((*failure)["exception"]["values"][0]["value"], "accessDenied");
    EXPECT_EQ((*failure)["user"], (nlohmann::json{{"id", "host-user"}}));
}

TEST_F(SonvarReporting, BlocksKeepArrivingWhileTheServiceNeverAnswers) {
    // The server accepts requests but never answers.
    LoopbackServer server(LoopbackServer::Mode::hang);
    reportTo(server);
    startAndReachSystemAudio(tap);
    tap->publishEvent(event("First failure", NuvraAudioEventLevel::error));
    tap->drain();
    ASSERT_TRUE(server.requests.waitForCount(1, kPatience));  // the transport now waits on the network

    const auto before = timeline.count("mic");
    constexpr std::size_t kBlocks = 20;
    for (std::size_t i = 0; i < kBlocks; ++i) {
        tap->publishEvent(event("Another failure", NuvraAudioEventLevel::error));
        microphone.deliverBlock();
    }
    tap->drain();
    EXPECT_TRUE(timeline.waitFor("mic", before + kBlocks));
    // With the transport held on the first request, the server sees no more requests, yet the
    // client records all 21 reports (20 plus the first) and every microphone block still reaches
    // the host.
    EXPECT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(reporting().reports().size(), kBlocks + 1);
}
