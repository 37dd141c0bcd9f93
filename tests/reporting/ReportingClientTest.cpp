/*
 * Checks ReportingClient's local behaviour. Starting with a non-empty DSN enables it; an empty
 * DSN, or never starting, disables it and makes every capture a no-op. Errors, events and messages
 * go into one bounded report queue, in capture order, each carrying the user set at that time;
 * breadcrumbs go into their own bounded queue. Tests also cover concurrent capture, waiting for
 * reports from another thread, restarts, the shared instance, and how the environment variable
 * chooses the DSN.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/reporting/ReportingClient.h"

using namespace audrel::platform;

namespace {

// Well-formed, on the loopback address, where nobody listens: what is sent is refused and dropped.
constexpr const char* kDsn = "http://public@127.0.0.1:1/42";

void startWith(ReportingClient& client, std::string dsn) {
    // The start callback moves the given DSN into the options.
    client.start([&](ReportingOptions& options) { options.dsn = std::move(dsn); });
}

}  // namespace

TEST(ReportingClient, WithoutADsnNothingIsRecorded) {
    ReportingClient client;
    startWith(client, "");
    client.setUser(ReportingUser{"u1", std::nullopt});
    // With an empty DSN, none of the capture, breadcrumb or user calls leaves a trace.
    client.captureError({"Kind", 1, "broken"});
    client.addBreadcrumb({ReportLevel::info, "crumb"});
    client.captureEvent(ReportLevel::error, "event");
    client.captureMessage("message");
    EXPECT_FALSE(client.isEnabled());
    EXPECT_TRUE(client.reports().empty());
    EXPECT_TRUE(client.breadcrumbs().empty());
}

TEST(ReportingClient, NeverStartedRecordsNothing) {
    ReportingClient client;
    client.captureMessage("message");
    EXPECT_TRUE(client.reports().empty());
}

TEST(ReportingClient, CapturesErrorsEventsAndMessagesInOrder) {
    ReportingClient client;
    startWith(client, kDsn);
    ASSERT_TRUE(client.isEnabled());
    client.captureError({"CoreAudioTapCaptureError", 3, "Failed to create aggregate device"});
    client.captureEvent(ReportLevel::error, "the event");
    client.captureMessage("the message");

    const auto reports = client.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].kind, Report::Kind::error);
    // An error report keeps its error value; event and message reports keep a level and text and
    // no error.
    EXPECT_EQ(reports[0].error,
              (ReportedError{"CoreAudioTapCaptureError", 3, "Failed to create aggregate device"}));
    EXPECT_EQ(reports[1].kind, Report::Kind::event);
    EXPECT_EQ(reports[1].level, ReportLevel::error);
    EXPECT_EQ(reports[1].message, "the event");
    EXPECT_FALSE(reports[1].error.has_value());
    EXPECT_EQ(reports[2].kind, Report::Kind::message);
    EXPECT_EQ(reports[2].message, "the message");
}

TEST(ReportingClient, BreadcrumbsAreKeptApartFromReports) {
    ReportingClient client;
    startWith(client, kDsn);
    client.addBreadcrumb({ReportLevel::info, "one"});
    client.addBreadcrumb({ReportLevel::warning, "two"});
    EXPECT_TRUE(client.reports().empty());
    EXPECT_EQ(client.breadcrumbs(),
              (std::vector<Breadcrumb>{{ReportLevel::info, "one"}, {ReportLevel::warning, "two"}}));
}

TEST(ReportingClient, ReportsCarryTheUserCurrentWhenCaptured) {
    ReportingClient client;
    startWith(client, kDsn);
    client.captureMessage("before any user");
    client.setUser(ReportingUser{"first", std::string("a@example.com")});
    client.captureMessage("first user");
    client.setUser(ReportingUser{"second", std::nullopt});
    client.captureMessage("second user");
    client.setUser(ReportingUser{"third", std::string()});
    client.captureMessage("third user");

    const auto reports = client.reports();
    ASSERT_EQ(reports.size(), 4u);
    // Each report keeps the user as it was when captured. An empty email string stays distinct
    // from having no email.
    EXPECT_FALSE(reports[0].user.has_value());
    EXPECT_EQ(reports[1].user, (ReportingUser{"first", std::string("a@example.com")}));
    EXPECT_EQ(reports[2].user, (ReportingUser{"second", std::nullopt}));
    EXPECT_EQ(reports[3].user, (ReportingUser{"third", std::string()}));
}

TEST(ReportingClient, QueuesAreBoundedAndDropTheOldestFirst) {
    ReportingClient client;
    startWith(client, kDsn);
    const std::size_t extra = 5;
    // kMaxReports + 5 messages are captured, so the 5 oldest ("0" to "4") are dropped and the
    // queue starts at "5".
    for (std::size_t i = 0; i < ReportingClient::kMaxReports + extra; ++i) {
        client.captureMessage(std::to_string(i));
        client.addBreadcrumb({ReportLevel::info, std::to_string(i)});
    }
    const auto reports = client.reports();
    ASSERT_EQ(reports.size(), ReportingClient::kMaxReports);
    EXPECT_EQ(reports.front().message, std::to_string(extra));
    EXPECT_EQ(reports.back().message, std::to_string(ReportingClient::kMaxReports + extra - 1));
    const auto crumbs = client.breadcrumbs();
    ASSERT_EQ(crumbs.size(), ReportingClient::kMaxBreadcrumbs);
    EXPECT_EQ(crumbs.front().message, std::to_string(extra));
}

TEST(ReportingClient, TakingReportsEmptiesTheQueue) {
    ReportingClient client;
    startWith(client, kDsn);
    client.captureMessage("one");
    // takeReports hands over the queue and clears it, while reports() only reads it.
    EXPECT_EQ(client.takeReports().size(), 1u);
    EXPECT_TRUE(client.reports().empty());
}

TEST(ReportingClient, RestartingWithAnEmptyDsnStopsRecordingAndForgetsTheQueue) {
    ReportingClient client;
    startWith(client, kDsn);
    client.captureMessage("kept until restart");
    // Restarting with an empty DSN disables the client and drops the report queued before.
    startWith(client, "");
    client.captureMessage("dropped");
    EXPECT_TRUE(client.reports().empty());
}

TEST(ReportingClient, ManyThreadsCaptureAtOnceWithoutLosingAny) {
    ReportingClient client;
    startWith(client, kDsn);
    constexpr int kThreads = 4;
    constexpr int kEach = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&client, t] {
            for (int i = 0; i < kEach; ++i) {
                // setUser calls race with captures from other threads; only the total of 4 * 20 =
                // 80 reports is checked.
                client.setUser(ReportingUser{std::to_string(t), std::nullopt});
                client.captureEvent(ReportLevel::error, "event");
                client.addBreadcrumb({ReportLevel::info, "crumb"});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(client.reports().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ReportingDsn, TheEnvironmentOverridesTheBuildTimeValue) {
    ::unsetenv("AUDREL_REPORTING_DSN");
    // With the variable unset, the built-in value is used as given, empty included.
    EXPECT_EQ(configuredReportingDsn("https://built@in.example/1"), "https://built@in.example/1");
    EXPECT_EQ(configuredReportingDsn(""), "");
    ::setenv("AUDREL_REPORTING_DSN", kDsn, 1);
    EXPECT_EQ(configuredReportingDsn("https://built@in.example/1"), kDsn);
    ::setenv("AUDREL_REPORTING_DSN", "", 1);
    EXPECT_EQ(configuredReportingDsn("https://built@in.example/1"), "");
    ::unsetenv("AUDREL_REPORTING_DSN");
}

TEST(ReportingClient, TheSharedClientIsOneInstance) {
    EXPECT_EQ(&ReportingClient::shared(), &ReportingClient::shared());
}

TEST(ReportingClient, AWaiterWakesWhenAnotherThreadReports) {
    ReportingClient client;
    startWith(client, kDsn);
    std::thread reporter([&client] { client.captureMessage("from another thread"); });
    // waitForReports returns true once the queue holds the given count, here after the other
    // thread's single capture.
    EXPECT_TRUE(client.waitForReports(1, std::chrono::seconds(5)));
    reporter.join();
    // With only one report queued, waiting for two times out and returns false.
    EXPECT_FALSE(client.waitForReports(2, std::chrono::milliseconds(1)));
}

TEST(ReportingClient, AStartForgetsTheEarlierUser) {
    ReportingClient client;
    startWith(client, kDsn);
    client.setUser(ReportingUser{"old", std::nullopt});
    // A second start with the same DSN still clears the user set before it.
    startWith(client, kDsn);
    client.captureMessage("after restart");
    EXPECT_FALSE(client.reports().front().user.has_value());
}
