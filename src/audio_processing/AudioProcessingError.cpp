/*
 * Builds the text of the PCM errors: a human-readable message fixed when the error is made, and a
 * case key whose payload is quoted and escaped, so errors with equal case and payload give equal
 * keys.
 */
#include "audio_processing/AudioProcessingError.h"

#include <cstdio>

namespace audrel {

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// An absent payload reads as empty text, so noAudioSamples(nullopt) ends right after the colon and
// space.
std::string messageOf(AudioProcessingError::Case c, const std::optional<std::string>& payload) {
    switch (c) {
        case AudioProcessingError::Case::noAudioSamples:
            return "Buffer has no audio samples: " + payload.value_or("");
        case AudioProcessingError::Case::reformatFailed: return "Reformat failed: " + payload.value_or("");
        case AudioProcessingError::Case::noSampleBufferDescription:
            return "Aborting PCM buffer creation due to no sample buffer format description";
    }
    return {};
}

}  // namespace

// message_ is derived from payload_ rather than from the moved-from parameter; this relies on
// case_ and payload_ being declared before message_.
AudioProcessingError::AudioProcessingError(Case c, std::optional<std::string> payload)
    : case_(c), payload_(std::move(payload)), message_(messageOf(case_, payload_)) {}

std::string AudioProcessingError::key() const {
    switch (case_) {
        case Case::noAudioSamples:
            return "noAudioSamples(bufferInfo: " + (payload_ ? "Optional(" + quoted(*payload_) + ")" : "nil") + ")";
        // An absent reason prints as an empty quoted string, never as nil.
        case Case::reformatFailed: return "reformatFailed(" + quoted(payload_.value_or("")) + ")";
        case Case::noSampleBufferDescription: return "noSampleBufferDescription";
    }
    return {};
}

}  // namespace audrel
