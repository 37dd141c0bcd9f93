/*
 * Checks the two capture error enumerations against tables of their cases and message texts. For
 * each row, the raw value and what() must equal the text, the case's integer value must equal the
 * row's position, and fromRawValue must map the text back to an equal error. Other tests show that
 * fromRawValue takes only exact text of its own type, and that the two types stay distinct
 * although they share two texts. They also show that errors hash and compare by case, and that a
 * SystemAudioCapture subclass is recognised through an AudioCapture pointer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "capturing/system_audio/CoreAudioTapCaptureError.h"
#include "capturing/system_audio/SystemAudioCapture.h"
#include "capturing/system_audio/SystemAudioCaptureError.h"

using namespace audrel;

namespace {

using Tap = CoreAudioTapCaptureError::Case;
using Sck = SystemAudioCaptureError::Case;

template <class Case>
struct Row {
    // The case under test and the exact text its error must report.
    Case kind;
    const char* raw;
};
// Rows must follow the declaration order of the cases, because the shared check compares each
// case's integer value with its row index; a reordered or skipped row fails.
const Row<Tap> kTapRows[] = {
    {Tap::alreadyRunning, "Capture session is already running"},
    {Tap::notRunning, "Capture session is not running"},
    {Tap::tapCreationFailed, "Failed to create global audio tap"},
    {Tap::aggregateDeviceCreationFailed, "Failed to create aggregate device"},
    {Tap::ioProcCreationFailed, "Failed to create device I/O proc"},
    {Tap::deviceStartFailed, "Failed to start audio device"},
    {Tap::formatError, "Failed to create AVAudioFormat from tap stream description"},
    {Tap::dataReadError, "Failed to read audio data from tap"},
    {Tap::convertError, "Failed to convert buffer to 48 KHZ"},
    {Tap::unknownError, "Unknown error occurred"},
};

// alreadyRunning and notRunning use the same texts as the tap table, which the distinct-types test
// relies on.
const Row<Sck> kSckRows[] = {
    {Sck::accessDenied, "Access to screen capture has not been granted by the user"},
    {Sck::noContentAvailable, "Could not set available content"},
    {Sck::noDisplaysAvailable, "No displays found or available on the current mac device"},
    {Sck::captureFailed, "Failed to start capturing system audio"},
    {Sck::alreadyRunning, "Capture session is already running"},
    {Sck::notRunning, "Capture session is not running"},
};

}  // namespace

template <class Error>
void expectEachCaseHasItsMessageAsRawValueAndRoundTrips(const auto& rows) {
    std::size_t index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        const Error error(row.kind);
        // For example, Sck::captureFailed is the fourth row, so its value must be 3.
        EXPECT_EQ(static_cast<std::size_t>(row.kind), index++);
        EXPECT_EQ(error.rawValue(), row.raw);
        EXPECT_STREQ(error.what(), row.raw);
        const auto back = Error::fromRawValue(error.rawValue());
        // ASSERT stops the whole check here if the lookup fails, so the dereference below never
        // runs on an empty optional.
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, error);
    }
}

TEST(CoreAudioTapCaptureError, EachCaseHasItsMessageAsRawValueAndRoundTrips) {
    expectEachCaseHasItsMessageAsRawValueAndRoundTrips<CoreAudioTapCaptureError>(kTapRows);
}

TEST(SystemAudioCaptureError, EachCaseHasItsMessageAsRawValueAndRoundTrips) {
    expectEachCaseHasItsMessageAsRawValueAndRoundTrips<SystemAudioCaptureError>(kSckRows);
}

TEST(CoreAudioTapCaptureError, FromTextMatchesExactlyAndCaseSensitively) {
    EXPECT_EQ(CoreAudioTapCaptureError::fromRawValue("Capture session is not running"), Tap::notRunning);
    // Lowercase, a trailing space, the empty string and the case's identifier are all rejected, so
    // matching is on the exact text only.
    EXPECT_FALSE(CoreAudioTapCaptureError::fromRawValue("capture session is not running").has_value());
    EXPECT_FALSE(CoreAudioTapCaptureError::fromRawValue("Capture session is not running ").has_value());
    EXPECT_FALSE(CoreAudioTapCaptureError::fromRawValue("").has_value());
    EXPECT_FALSE(CoreAudioTapCaptureError::fromRawValue("notRunning").has_value());
}

TEST(SystemAudioCaptureError, FromTextAcceptsOnlyItsOwnSixMessages) {
    EXPECT_EQ(SystemAudioCaptureError::fromRawValue("Capture session is not running"), Sck::notRunning);
    // This is a tap-only message, so the system-audio type must not accept it.
    EXPECT_FALSE(SystemAudioCaptureError::fromRawValue("Failed to start audio device").has_value());
    EXPECT_FALSE(SystemAudioCaptureError::fromRawValue("CAPTURE SESSION IS NOT RUNNING").has_value());
}

TEST(SystemAudioErrors, TheTwoEnumerationsAreDistinctTypesDespiteSharedTexts) {
    static_assert(!std::is_same_v<CoreAudioTapCaptureError, SystemAudioCaptureError>);
    bool caughtAsTap = false;
    try {
        // Handlers are tried in order, so reaching the second one shows the thrown type is not a
        // CoreAudioTapCaptureError.
        throw SystemAudioCaptureError(Sck::notRunning);
    } catch (const CoreAudioTapCaptureError&) {
        caughtAsTap = true;
    } catch (const SystemAudioCaptureError& error) {
        EXPECT_EQ(error, Sck::notRunning);
    }
    EXPECT_FALSE(caughtAsTap);
}

TEST(SystemAudioErrors, EqualValuesHashAlikeAndDistinctCasesAreKeptApart) {
    std::unordered_set<CoreAudioTapCaptureError> tapSet;
    for (const auto& row : kTapRows) tapSet.insert(row.kind);
    // Inserting a duplicate notRunning must leave the size at ten, which needs equal errors to
    // hash and compare alike.
    tapSet.insert(Tap::notRunning);
    EXPECT_EQ(tapSet.size(), std::size(kTapRows));
    std::unordered_set<SystemAudioCaptureError> sckSet;
    for (const auto& row : kSckRows) sckSet.insert(row.kind);
    sckSet.insert(Sck::accessDenied);
    EXPECT_EQ(sckSet.size(), std::size(kSckRows));
    EXPECT_NE(CoreAudioTapCaptureError(Tap::notRunning), CoreAudioTapCaptureError(Tap::alreadyRunning));
}

namespace {
// Never runs, and its start and stop do nothing. It exists only so the test below has a concrete
// SystemAudioCapture to cast.
class SilentSystemSource final : public SystemAudioCapture {
  public:
    const platform::PassthroughSubject<SampleBlock>& audioBufferStream() const override { return blocks_; }
    const platform::PassthroughSubject<NuvraAudioEvent>& eventStream() const override { return events_; }
    bool isRunning() const override { return false; }
    void startCapturing() override {}
    void stopCapturing() override {}

  private:
    platform::PassthroughSubject<SampleBlock> blocks_;
    platform::PassthroughSubject<NuvraAudioEvent> events_;
};
}  // namespace

TEST(SystemAudioCapture, ASourceListedAsAnAudioCaptureIsRecognisedAsSystemAudio) {
    const std::unique_ptr<AudioCapture> source = std::make_unique<SilentSystemSource>();
    // The cast succeeds only if SystemAudioCapture derives from AudioCapture and the object is
    // really a SystemAudioCapture.
    EXPECT_NE(dynamic_cast<const SystemAudioCapture*>(source.get()), nullptr);
}
