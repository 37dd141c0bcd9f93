/*
 * Maps event levels to and from their lowercase names and builds error-level events from an
 * AudioProcessingError.
 */
#include "audio_processing/NuvraAudioEvent.h"

namespace audrel {

std::string_view rawValue(NuvraAudioEventLevel level) {
    switch (level) {
        case NuvraAudioEventLevel::info: return "info";
        case NuvraAudioEventLevel::warning: return "warning";
        case NuvraAudioEventLevel::error: return "error";
    }
    return {};
}

// Linear search over the three levels; any other text, including "Info" or "ERROR", gives nothing.
std::optional<NuvraAudioEventLevel> nuvraAudioEventLevel(std::string_view raw) {
    for (auto level : {NuvraAudioEventLevel::info, NuvraAudioEventLevel::warning, NuvraAudioEventLevel::error})
        if (rawValue(level) == raw) return level;
    return std::nullopt;
}

// With an additional message the event reads "<error message>: <extra>"; the key is always set
// from the error's case key.
NuvraAudioEvent::NuvraAudioEvent(const AudioProcessingError& error, std::optional<std::string> additionalMessage)
    : key(error.key()),
      message(additionalMessage ? error.message() + ": " + *additionalMessage : error.message()),
      level(NuvraAudioEventLevel::error) {}

}  // namespace audrel
