/*
 * Checks how events published by a capture source are routed. During a capture, each event is
 * logged once under its source's tag and passed to the host once on the source's queue; error
 * events become report events, while info and warnings become breadcrumbs. Microphone events carry
 * their own tag, and events published before a start or after a stop reach neither the log nor the
 * host.
 */
#include "EngineFixture.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

class SonvarEvents : public EngineTest {
  protected:
    // Each test gets its own tap.
    std::shared_ptr<TapSource> tap = std::make_shared<TapSource>();
};

// The key is set but no assertion reads it.
NuvraAudioEvent event(std::string message, NuvraAudioEventLevel level) {
    return NuvraAudioEvent(std::string("a key nobody reads"), std::move(message), level);
}

}  // namespace

TEST_F(SonvarEvents, EachLevelIsLoggedReportedAndSentToTheHostOnce) {
    struct Row {
        NuvraAudioEventLevel level;
        const char* levelText;
        const char* logLevel;
        bool reported;  // an event report; otherwise a breadcrumb
        platform::ReportLevel reportLevel;
    };
    const Row rows[] = {
        {NuvraAudioEventLevel::info, "info", "Info", false, platform::ReportLevel::info},
        {NuvraAudioEventLevel::warning, "warning", "Warning", false, platform::ReportLevel::warning},
        {NuvraAudioEventLevel::error, "error", "Error", true, platform::ReportLevel::error},
    };
    startAndReachSystemAudio(tap);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.levelText);
        // Empties the reports so each row sees only its own; breadcrumbs are compared against the
        // count taken before.
        reporting().takeReports();
        const auto crumbsBefore = reporting().breadcrumbs().size();
        const std::string message = std::string("something at ") + row.levelText;

        tap->publishEvent(event(message, row.level));
        const std::string hostEvent =
            std::string("event:") + row.levelText + ":SystemAudioCapture:" + message;
        ASSERT_TRUE(timeline.waitFor(hostEvent));
        // Drains after the first arrival so a second delivery, if any, would already be counted
        // below.
        tap->drain();
        EXPECT_EQ(timeline.count(hostEvent), 1u);
        // The host callback runs on the tap's own queue, labelled "TestTapQueue".
        EXPECT_EQ(timeline.threadsOf(hostEvent).front(), "TestTapQueue");
        EXPECT_EQ(log.count(row.logLevel, "SystemAudioCapture", message), 1u);

        const auto reports = reporting().reports();
        const auto crumbs = reporting().breadcrumbs();
        if (row.reported) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].kind, platform::Report::Kind::event);
            EXPECT_EQ(reports[0].level, row.reportLevel);
            EXPECT_EQ(reports[0].message, message);
            // An error produces a report and no breadcrumb, so the count stays as before.
            EXPECT_EQ(crumbs.size(), crumbsBefore);
        } else {
            EXPECT_TRUE(reports.empty());
            ASSERT_EQ(crumbs.size(), crumbsBefore + 1);
            EXPECT_EQ(crumbs.back(), (platform::Breadcrumb{row.reportLevel, message}));
        }
    }
}

TEST_F(SonvarEvents, MicrophoneEventsReachTheHostTaggedAsMicrophoneCapture) {
    start(tap);
    const std::string starting = "event:info:MicrophoneAudioCapture:Starting microphone capture";
    ASSERT_TRUE(timeline.waitFor(starting));
    EXPECT_GE(log.count("Info", "MicrophoneAudioCapture", "Starting microphone capture"), 1u);
}

TEST_F(SonvarEvents, EventsOutsideACaptureReachNeitherTheLogNorTheHost) {
    tap->publishEvent(event("before any start", NuvraAudioEventLevel::error));
    tap->drain();

    startAndReachSystemAudio(tap);
    EXPECT_TRUE(stopAndWait());
    tap->publishEvent(event("after the stop", NuvraAudioEventLevel::error));
    tap->drain();

    for (const auto& entry : timeline.entries()) {
        EXPECT_EQ(entry.find("before any start"), std::string::npos);
        EXPECT_EQ(entry.find("after the stop"), std::string::npos);
    }
    // No line tagged SystemAudioCapture was logged, whether published before the start or after
    // the stop.
    EXPECT_EQ(log.countFrom("SystemAudioCapture"), 0u);
    EXPECT_TRUE(reporting().reports().empty());
}
