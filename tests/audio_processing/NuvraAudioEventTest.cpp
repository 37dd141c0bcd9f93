/*
 * Checks how NuvraAudioEvent is built, either from an AudioProcessingError or from plain text, and
 * what message, key and level text each error case gives. An event made from an error takes the
 * error's message and key and gets the error level. An extra message goes after the error's ": ".
 * The error tests cover how payloads are escaped in keys and how errors compare, and the level
 * tests show that parsing accepts only the exact lowercase level names.
 */
#include <gtest/gtest.h>

#include "audio_processing/NuvraAudioEvent.h"

using namespace audrel;

TEST(NuvraAudioEvent, BuiltFromAnErrorCarriesItsMessageKeyAndErrorLevel) {
    NuvraAudioEvent event(AudioProcessingError::noAudioSamples(std::nullopt));
    // With no payload the message still ends in ": " with nothing after it, while the key spells
    // the missing payload as nil.
    EXPECT_EQ(event.message, "Buffer has no audio samples: ");
    EXPECT_EQ(event.key, "noAudioSamples(bufferInfo: nil)");
    EXPECT_EQ(event.level, NuvraAudioEventLevel::error);
    EXPECT_EQ(event.levelKey(), "error");
}

TEST(NuvraAudioEvent, AdditionalMessageFollowsTheErrorMessage) {
    // The second constructor argument fills the tail after the error message's ": ".
    NuvraAudioEvent event(AudioProcessingError::noSampleBufferDescription(), "M");
    EXPECT_EQ(event.message, "Aborting PCM buffer creation due to no sample buffer format description: M");
    EXPECT_EQ(event.key, "noSampleBufferDescription");
}

TEST(NuvraAudioEvent, PlainEventsHaveNoKey) {
    // Passing no error leaves the key empty and uses the level given here instead of error.
    NuvraAudioEvent event(std::nullopt, "hello", NuvraAudioEventLevel::warning);
    EXPECT_FALSE(event.key.has_value());
    EXPECT_EQ(event.levelKey(), "warning");
}

TEST(AudioProcessingError, MessagesAndKeysOfEveryCase) {
    struct Case {
        AudioProcessingError error;
        const char* message;
        const char* key;
    };
    // Quotes, backslashes and newlines in a payload pass unchanged into the message but appear
    // escaped inside the key, and noAudioSamples wraps its payload in Optional(...).
    const Case cases[] = {
        {AudioProcessingError::noAudioSamples("a \"b\"\n"), "Buffer has no audio samples: a \"b\"\n",
         R"(noAudioSamples(bufferInfo: Optional("a \"b\"\n")))"},
        {AudioProcessingError::reformatFailed("x\\y"), "Reformat failed: x\\y", R"(reformatFailed("x\\y"))"},
        {AudioProcessingError::noSampleBufferDescription(),
         "Aborting PCM buffer creation due to no sample buffer format description", "noSampleBufferDescription"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        // what() must give the same text as message() so the error reads the same when caught as
        // an exception.
        EXPECT_STREQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.key(), c.key);
    }
}

TEST(AudioProcessingError, EqualOnlyWithTheSameCaseAndPayload) {
    using E = AudioProcessingError;
    EXPECT_EQ(E::noAudioSamples(std::nullopt), E::noAudioSamples(std::nullopt));
    EXPECT_EQ(E::noAudioSamples("a"), E::noAudioSamples("a"));
    // Same case but payload against no payload still compares unequal.
    EXPECT_FALSE(E::noAudioSamples("a") == E::noAudioSamples(std::nullopt));
    EXPECT_FALSE(E::noAudioSamples("a") == E::noAudioSamples("b"));
    EXPECT_FALSE(E::reformatFailed("a") == E::noAudioSamples("a"));
}

TEST(NuvraAudioEventLevel, ParsesExactlyTheThreeLowercaseTexts) {
    EXPECT_EQ(nuvraAudioEventLevel("info"), NuvraAudioEventLevel::info);
    EXPECT_EQ(nuvraAudioEventLevel("warning"), NuvraAudioEventLevel::warning);
    EXPECT_EQ(nuvraAudioEventLevel("error"), NuvraAudioEventLevel::error);
    // Matching is case-sensitive, and empty or unknown text gives nullopt rather than a default
    // level.
    for (const char* bad : {"Warning", "INFO", "", "debug"}) EXPECT_FALSE(nuvraAudioEventLevel(bad).has_value());
}
