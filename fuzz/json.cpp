// JSON encoding of arbitrary texts, alone and inside the status record: either nothing, or valid JSON
// whose strings read back as the texts given, with every "/" escaped. Valid UTF-8 always encodes.
#include <fuzzer/FuzzedDataProvider.h>

#include <utf8.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "extensions/EncodeToJsonString.h"
#include "state/SonvarState.h"

using namespace audrel;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "json: %s\n", what);
    std::abort();
}

// Slashes may appear only escaped: every '/' has a backslash before it that is not itself escaped.
void checkSlashes(const std::string& json) {
    bool escaped = false;
    for (const char c : json) {
        if (c == '/' && !escaped) fail("a forward slash is not escaped");
        escaped = !escaped && c == '\\';
    }
}

nlohmann::json parse(const std::string& json) {
    try {
        return nlohmann::json::parse(json);
    } catch (const nlohmann::json::parse_error&) {
        fail("output is not valid JSON");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string a = in.ConsumeRandomLengthString(4096);
    const std::string b = in.ConsumeRandomLengthString(4096);
    const std::string text = in.ConsumeRemainingBytesAsString();

    if (const auto json = encodeToJsonString(text, TextEncoding::utf8)) {
        if (!utf8::is_valid(json->begin(), json->end())) fail("output is not UTF-8");
        checkSlashes(*json);
        if (parse(*json).get<std::string>() != text) fail("the text does not read back");
    } else if (utf8::is_valid(text.begin(), text.end())) {
        fail("valid UTF-8 text encoded to nothing");
    }

    SonvarState state;
    state.systemAudioCaptureState.update(AudioCaptureStateType::running, !a.empty(), a);
    state.microphoneCaptureState.update(std::nullopt, !b.empty(), b);
    if (const auto json = encodeToJsonString(state, TextEncoding::utf8)) {
        checkSlashes(*json);
        const auto parsed = parse(*json);
        if (!parsed.is_object() || parsed.size() != 2) fail("the status record is not an object of two channels");
        SonvarState back;
        try {
            back = parsed.get<SonvarState>();
        } catch (const nlohmann::json::exception&) {
            fail("the status record does not read back");
        }
        const bool aValid = utf8::is_valid(a.begin(), a.end()), bValid = utf8::is_valid(b.begin(), b.end());
        // Texts arrive as given when valid; invalid ones may be repaired but never break the record.
        if (aValid && back.systemAudioCaptureState.errorMessage != a) fail("an error text changed");
        if (bValid && back.microphoneCaptureState.errorMessage != b) fail("an error text changed");
        if (back.systemAudioCaptureState.status != AudioCaptureStateType::running) fail("a status changed");
    } else if (utf8::is_valid(a.begin(), a.end()) && utf8::is_valid(b.begin(), b.end())) {
        fail("a valid status record encoded to nothing");
    }
    return 0;
}
