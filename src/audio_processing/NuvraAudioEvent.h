#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio_processing/AudioProcessingError.h"

namespace audrel {

enum class NuvraAudioEventLevel : std::uint8_t { info, warning, error };

std::string_view rawValue(NuvraAudioEventLevel level);
// Exactly "info", "warning" or "error"; nothing else.
std::optional<NuvraAudioEventLevel> nuvraAudioEventLevel(std::string_view raw);

// A capture diagnostic on its way to the orchestrator, which logs it and passes it to the host.
struct NuvraAudioEvent {
    std::optional<std::string> key;  // names the error an event was built from; nothing reads it
    std::string message;
    NuvraAudioEventLevel level = NuvraAudioEventLevel::info;

    NuvraAudioEvent(std::optional<std::string> key, std::string message, NuvraAudioEventLevel level)
        : key(std::move(key)), message(std::move(message)), level(level) {}
    explicit NuvraAudioEvent(const AudioProcessingError& error,
                             std::optional<std::string> additionalMessage = std::nullopt);

    std::string_view levelKey() const { return rawValue(level); }
    bool operator==(const NuvraAudioEvent&) const = default;
};

}  // namespace audrel
