#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace audrel {

// Whether a capture channel runs; written to JSON as its raw text.
enum class AudioCaptureStateType { running, idle };

std::string_view rawValue(AudioCaptureStateType value);
std::optional<AudioCaptureStateType> audioCaptureStateType(std::string_view raw);

void to_json(nlohmann::json& json, AudioCaptureStateType value);
// Throws for a non-string or a text other than the raw values.
void from_json(const nlohmann::json& json, AudioCaptureStateType& value);

}  // namespace audrel
