/*
 * Tests the two-channel capture record: its default and constructed values, how `update` rewrites
 * a channel, and the exact text conversions of both state enums. Update behaviour is checked
 * through a table of named events, each giving a starting channel, the arguments passed and the
 * expected channel. The test body maps the optional fields of a case onto one of three `update`
 * overloads, so a case encodes which arguments the call leaves out.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "state/SonvarState.h"
#include "state/StreamingChannelStateType.h"

namespace audrel {
namespace {

using Channel = State<AudioCaptureStateType>;
constexpr auto running = AudioCaptureStateType::running;
constexpr auto idle = AudioCaptureStateType::idle;

// A default record starts both channels idle, with the error flag false and an empty message.
TEST(SonvarStateTest, BeforeAnyCaptureBothChannelsAreIdleWithoutError) {
    const SonvarState state;
    for (const auto& channel : {state.systemAudioCaptureState, state.microphoneCaptureState}) {
        EXPECT_EQ(channel.status, idle);
        EXPECT_FALSE(channel.hasError);
        EXPECT_EQ(channel.errorMessage, "");
    }
}

TEST(SonvarStateTest, FieldsCanBeGivenAtConstruction) {
    // `Channel(running)` must equal `Channel(running, false, "")`, so the constructor's flag
    // defaults to false and its message to empty text.
    const SonvarState state{Channel(running), Channel(idle, true, "accessDenied")};
    EXPECT_EQ(state.systemAudioCaptureState, Channel(running, false, ""));
    EXPECT_EQ(state.microphoneCaptureState.errorMessage, "accessDenied");
}

struct UpdateCase {
    const char* event;
    Channel before;
    // `std::nullopt` is passed through to `update` as an absent status, which must keep the
    // channel's current status.
    std::optional<AudioCaptureStateType> state;
    std::optional<bool> hasError;  // absent: left out of the call
    // Used only when `hasError` is also set; a message given without a flag is ignored by the
    // overload choice below.
    std::optional<std::string> errorMessage;
    Channel after;
};

// Lets GoogleTest print a failing parameter as its event text instead of a byte dump of the
// struct.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.event; }

class StateUpdateTest : public testing::TestWithParam<UpdateCase> {};

TEST_P(StateUpdateTest, UpdateRewritesBothErrorFieldsAndKeepsStatusWhenAbsent) {
    const auto& c = GetParam();
    Channel channel = c.before;
    // Both present selects the three-argument call, a flag alone the two-argument call, and
    // neither the one-argument call, so the omitted arguments take `update`'s defaults.
    if (c.hasError && c.errorMessage) {
        channel.update(c.state, *c.hasError, *c.errorMessage);
    } else if (c.hasError) {
        channel.update(c.state, *c.hasError);
    } else {
        channel.update(c.state);
    }
    EXPECT_EQ(channel, c.after) << c.event;
}

// For example, "only a flag given clears the message" starts from `(idle, true, "old")` and calls
// `update(nullopt, true)`. The status stays idle, the flag is set and the message becomes "",
// because `update` always rewrites both error fields.
INSTANTIATE_TEST_SUITE_P(
    OrchestratorEvents, StateUpdateTest,
    testing::Values(
        UpdateCase{"source started after a failed start", Channel(idle, true, "accessDenied"), running, {}, {},
                   Channel(running)},
        UpdateCase{"source stopped", Channel(running), idle, {}, {}, Channel(idle)},
        UpdateCase{"stop clears an earlier failure", Channel(running, true, "x"), idle, {}, {}, Channel(idle)},
        UpdateCase{"start failed", Channel(idle), idle, true, "accessDenied", Channel(idle, true, "accessDenied")},
        UpdateCase{"stop failed", Channel(running), running, true, "Failed to stop", Channel(running, true, "Failed to stop")},
        UpdateCase{"error of another type keeps a running status", Channel(running), std::nullopt, true,
                   "The operation couldn't be completed.", Channel(running, true, "The operation couldn't be completed.")},
        UpdateCase{"error of another type keeps an idle status", Channel(idle), std::nullopt, true, "boom",
                   Channel(idle, true, "boom")},
        UpdateCase{"only a flag given clears the message", Channel(idle, true, "old"), std::nullopt, true, {},
                   Channel(idle, true, "")}));

// Parsing is exact: no case folding and no trimming, and an unknown or empty text yields
// `std::nullopt`.
TEST(AudioCaptureStateTypeTest, ConstructionFromTextAcceptsExactlyTheRawTexts) {
    EXPECT_EQ(audioCaptureStateType("running"), running);
    EXPECT_EQ(audioCaptureStateType("idle"), idle);
    for (const char* text : {"Running", "IDLE", "", " idle", "ready"}) {
        EXPECT_EQ(audioCaptureStateType(text), std::nullopt) << text;
    }
    EXPECT_EQ(rawValue(running), "running");
    EXPECT_EQ(rawValue(idle), "idle");
}

TEST(StreamingChannelStateTypeTest, ConstructionFromTextAcceptsExactlyTheRawTexts) {
    EXPECT_EQ(streamingChannelStateType("ready"), StreamingChannelStateType::ready);
    EXPECT_EQ(streamingChannelStateType("unavailable"), StreamingChannelStateType::unavailable);
    // "idle" belongs to the audio capture type, so the streaming type must reject it.
    for (const char* text : {"Ready", "", "idle"}) {
        EXPECT_EQ(streamingChannelStateType(text), std::nullopt) << text;
    }
    EXPECT_EQ(rawValue(StreamingChannelStateType::unavailable), "unavailable");
}

}  // namespace
}  // namespace audrel
