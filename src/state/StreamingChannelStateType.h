#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace audrel {

// Whether a streaming channel can be used; no record uses it yet. Written to JSON as its raw text.
enum class StreamingChannelStateType { ready, unavailable };

std::string_view rawValue(StreamingChannelStateType value);
std::optional<StreamingChannelStateType> streamingChannelStateType(std::string_view raw);

void to_json(nlohmann::json& json, StreamingChannelStateType value);
// Throws for a non-string or a text other than the raw values.
void from_json(const nlohmann::json& json, StreamingChannelStateType& value);

}  // namespace audrel
