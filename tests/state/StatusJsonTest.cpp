/*
 * Checks how capture records turn into JSON text through `encodeToJsonString` and back through
 * nlohmann's `get<SonvarState>`. The output must be compact, write every key, escape quotes,
 * control characters and forward slashes, and keep multibyte UTF-8 as raw bytes. Invalid UTF-8 is
 * handled in two places: a plain string with bad bytes cannot be encoded, while channel texts are
 * repaired with replacement characters when they are stored. Reading back demands every key, a
 * known status text and a real boolean flag.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/EncodeToJsonString.h"
#include "state/SonvarState.h"
#include "state/StreamingChannelStateType.h"

namespace audrel {
namespace {

using Channel = State<AudioCaptureStateType>;
using nlohmann::json;

// Whitespace outside string literals, i.e. anything a compact encoder must not write.
bool hasWhitespaceBetweenTokens(const std::string& text) {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the character after a backslash, so an escaped quote such as `\"` does not end
            // the string and the whitespace check does not start early.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            return true;
        }
    }
    return false;
}

// A failed encoding is recorded as a test failure and yields an empty string, so the calling test
// still runs to its own checks.
std::string encode(const SonvarState& state) {
    const auto text = encodeToJsonString(state, TextEncoding::utf8);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

TEST(StatusJsonTest, InitialStateIsCompactWithEveryKeyPresent) {
    const auto text = encode(SonvarState{});
    EXPECT_FALSE(hasWhitespaceBetweenTokens(text)) << text;
    // Even default values are written: the false flag and the empty message both appear as keys.
    const auto expectedChannel = json{{"status", "idle"}, {"hasError", false}, {"errorMessage", ""}};
    EXPECT_EQ(json::parse(text),
              (json{{"systemAudioCaptureState", expectedChannel}, {"microphoneCaptureState", expectedChannel}}));
}

TEST(StatusJsonTest, ForwardSlashIsWrittenWithABackslash) {
    const SonvarState state{Channel(AudioCaptureStateType::idle, true, "Failed to create device I/O proc"),
                            Channel(AudioCaptureStateType::running)};
    const auto text = encode(state);
    // The encoder writes `/` as `\/`, so the raw text must contain the escaped form and no plain
    // "I/O".
    EXPECT_NE(text.find(R"("errorMessage":"Failed to create device I\/O proc")"), std::string::npos) << text;
    EXPECT_EQ(text.find("I/O"), std::string::npos);
}

struct RoundTripCase {
    const char* name;
    SonvarState state;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class StatusJsonRoundTripTest : public testing::TestWithParam<RoundTripCase> {};

// Each case must decode to a record equal to the original, which checks escaping and unescaping
// together.
TEST_P(StatusJsonRoundTripTest, EncodedStatusReadsBackAsTheSameRecord) {
    const auto text = encode(GetParam().state);
    EXPECT_FALSE(hasWhitespaceBetweenTokens(text)) << text;
    EXPECT_EQ(json::parse(text).get<SonvarState>(), GetParam().state) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Records, StatusJsonRoundTripTest,
    testing::Values(
        RoundTripCase{"initial", SonvarState{}},
        RoundTripCase{"both running",
                      SonvarState{Channel(AudioCaptureStateType::running), Channel(AudioCaptureStateType::running)}},
        RoundTripCase{"failures with escaped and unicode text",
                      SonvarState{Channel(AudioCaptureStateType::running, true, "a/b \"quoted\" back\\slash"),
                                  Channel(AudioCaptureStateType::idle, true,
                                          "tab\tnew\nline \x01 caf\xC3\xA9 \xE2\x9C\x93")}}));

TEST(StatusJsonTest, ControlCharactersAndQuotesAreEscapedAndUnicodeStaysUtf8) {
    const SonvarState state{Channel(AudioCaptureStateType::idle, true, "\"x\"\n\x01 caf\xC3\xA9"),
                            Channel(AudioCaptureStateType::idle)};
    const auto text = encode(state);
    EXPECT_NE(text.find(R"(\"x\"\n\u0001 caf)" "\xC3\xA9"), std::string::npos) << text;
}

TEST(StatusJsonTest, TextThatIsNotUtf8CannotBeEncoded) {
    // A plain string with invalid bytes makes the encoder return `std::nullopt` rather than throw
    // or repair the text.
    EXPECT_EQ(encodeToJsonString(std::string("bad \xFF\xFE"), TextEncoding::utf8), std::nullopt);
}

// Failure texts come from anywhere (a platform's error description); the record keeps them writable.
TEST(StatusJsonTest, FailureTextsThatAreNotUtf8AreStoredWithReplacementCharacters) {
    const std::string replacement = "\xEF\xBF\xBD";
    // The constructor and `update` both repair the text as it is stored. A stray byte becomes one
    // replacement character, and so does a sequence cut off at the end.
    Channel constructed(AudioCaptureStateType::idle, true, "bad \xFF end");
    Channel updated(AudioCaptureStateType::idle);
    updated.update(std::nullopt, true, "cut \xE2\x82");
    EXPECT_EQ(constructed.errorMessage, "bad " + replacement + " end");
    EXPECT_EQ(updated.errorMessage, "cut " + replacement);

    // Because the stored texts are already valid UTF-8, encoding this record succeeds, unlike the
    // plain string above.
    const auto text = encodeToJsonString(SonvarState{constructed, updated}, TextEncoding::utf8);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(json::parse(*text).at("microphoneCaptureState").at("errorMessage"), "cut " + replacement);
}

json validChannel() { return json{{"status", "running"}, {"hasError", true}, {"errorMessage", "e"}}; }

// Builds 13 broken documents and requires reading each one to throw. They are two with a whole
// channel missing, six with one field missing, four with a bad status and one with the flag given
// as text.
TEST(StatusJsonTest, ReadingRequiresEveryKeyAndAKnownStatusText) {
    const json valid{{"systemAudioCaptureState", validChannel()}, {"microphoneCaptureState", validChannel()}};
    ASSERT_NO_THROW((void)valid.get<SonvarState>());

    std::vector<json> broken;
    for (const char* key : {"systemAudioCaptureState", "microphoneCaptureState"}) {
        json withoutChannel = valid;
        withoutChannel.erase(key);
        broken.push_back(withoutChannel);
        for (const char* field : {"status", "hasError", "errorMessage"}) {
            json withoutField = valid;
            withoutField[key].erase(field);
            broken.push_back(withoutField);
        }
    }
    // The bad statuses are a wrong-case text, a streaming-state text, an empty text and a number.
    for (const json& status : {json("Running"), json("ready"), json(""), json(1)}) {
        json badStatus = valid;
        badStatus["microphoneCaptureState"]["status"] = status;
        broken.push_back(badStatus);
    }
    json hasErrorAsText = valid;
    // The JSON string "true" is not a boolean, so reading the flag must fail rather than convert
    // it.
    hasErrorAsText["systemAudioCaptureState"]["hasError"] = "true";
    broken.push_back(hasErrorAsText);

    for (const auto& document : broken) {
        // `dump()` shows which broken document failed to throw.
        EXPECT_ANY_THROW((void)document.get<SonvarState>()) << document.dump();
    }
}

TEST(StatusJsonTest, StateTypesAreWrittenAsTheirRawTexts) {
    // Enum values are encoded on their own as bare quoted strings of their raw texts.
    EXPECT_EQ(encodeToJsonString(AudioCaptureStateType::running, TextEncoding::utf8), R"("running")");
    EXPECT_EQ(encodeToJsonString(StreamingChannelStateType::unavailable, TextEncoding::utf8), R"("unavailable")");
    EXPECT_EQ(json("ready").get<StreamingChannelStateType>(), StreamingChannelStateType::ready);
    EXPECT_ANY_THROW((void)json("idle").get<StreamingChannelStateType>());
}

TEST(EncodeToJsonStringTest, EncodesArraysCompactlyAndAnEmptyOneAsBrackets) {
    // An empty array encodes as "[]". Two default records encode as a compact array that parses
    // back to two elements.
    EXPECT_EQ(encodeToJsonString(std::vector<SonvarState>{}, TextEncoding::utf8), "[]");
    const auto text = encodeToJsonString(std::vector<SonvarState>(2), TextEncoding::utf8);
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(hasWhitespaceBetweenTokens(*text));
    EXPECT_EQ(json::parse(*text).size(), 2u);
}

TEST(EncodeToJsonStringTest, BackslashBeforeASlashInTheTextStaysDistinct) {
    const auto text = encodeToJsonString(std::string(R"(a\/b)"), TextEncoding::utf8);
    // The input `a\/b` has its backslash doubled and its slash escaped, giving `"a\\\/b"`, and
    // decoding returns the original four characters.
    EXPECT_EQ(text, R"("a\\\/b")");
    EXPECT_EQ(json::parse(*text).get<std::string>(), R"(a\/b)");
}

}  // namespace
}  // namespace audrel
