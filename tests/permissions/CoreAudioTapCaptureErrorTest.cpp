/*
 * Checks the nine error cases against their fixed messages. Each case's enum value must equal its
 * position in the table. rawValue() and what() must both give the message, and fromRawValue must
 * turn the message back into an equal error with an equal hash. A hash set proves the nine are
 * pairwise distinct, and any text that differs at all from a message yields no case.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "CoreAudioTapCaptureError.h"

using audrel::permissions::CoreAudioTapCaptureError;
using Case = CoreAudioTapCaptureError::Case;

namespace {

TEST(CoreAudioTapCaptureErrorTest, NineCasesInOrderWithTheirRawValues) {
    const std::pair<Case, const char*> cases[] = {
        {Case::alreadyRunning, "Capture session is already running"},
        {Case::notRunning, "Capture session is not running"},
        {Case::tapCreationFailed, "Failed to create global audio tap"},
        {Case::aggregateDeviceCreationFailed, "Failed to create aggregate device"},
        {Case::ioProcCreationFailed, "Failed to create device I/O proc"},
        {Case::deviceStartFailed, "Failed to start audio device"},
        {Case::formatError, "Failed to create AVAudioFormat from tap stream description"},
        {Case::dataReadError, "Failed to read audio data from tap"},
        {Case::unknownError, "Unknown error occurred"},
    };
    // An unordered_set of the error type needs both std::hash and operator== for it, so this set
    // also checks that those compile and agree.
    std::unordered_set<CoreAudioTapCaptureError> seen;
    int index = 0;
    for (const auto& [value, raw] : cases) {
        const CoreAudioTapCaptureError error(value);
        // index starts at 0 and advances once per row, so alreadyRunning must be 0 and
        // unknownError must be 8; reordering the enum fails here.
        EXPECT_EQ(static_cast<int>(value), index++);
        EXPECT_EQ(error.rawValue(), raw);
        EXPECT_STREQ(error.what(), raw);
        const auto rebuilt = CoreAudioTapCaptureError::fromRawValue(raw);
        ASSERT_TRUE(rebuilt.has_value()) << raw;
        EXPECT_EQ(rebuilt->value(), value);
        EXPECT_EQ(*rebuilt, error);
        EXPECT_EQ(std::hash<CoreAudioTapCaptureError>{}(*rebuilt), std::hash<CoreAudioTapCaptureError>{}(error));
        // A false second result means two different cases compared equal, which would let one
        // message rebuild into the wrong case.
        EXPECT_TRUE(seen.insert(error).second) << raw;
    }
    EXPECT_EQ(seen.size(), 9u);
}

TEST(CoreAudioTapCaptureErrorTest, AnyOtherTextGivesNoCase) {
    // The empty text, a lowercase copy of a real message, an unrelated message and a real message
    // with one trailing space are all rejected, so the match is exact.
    for (const char* text : {"", "failed to read audio data from tap", "Failed to convert buffer to 48 KHZ",
                             "Failed to read audio data from tap "})
        EXPECT_FALSE(CoreAudioTapCaptureError::fromRawValue(text).has_value()) << text;
}

}  // namespace
