/*
 * Maps each StreamingChannelStateType case to its raw text through one two-entry table, which both
 * the plain text lookups and the JSON conversions read. Because of that shared table, a value
 * written to JSON reads back as the same case, and any other text is rejected.
 */
#include "state/StreamingChannelStateType.h"

#include "state/RawText.h"

namespace audrel {

namespace {
constexpr detail::RawTextTable<StreamingChannelStateType, 2> kRawTexts{{
    {StreamingChannelStateType::ready, "ready"},
    {StreamingChannelStateType::unavailable, "unavailable"},
}};
}  // namespace

std::string_view rawValue(StreamingChannelStateType value) { return detail::rawTextOf(kRawTexts, value); }

// Exact, case-sensitive lookup: "ready" gives ready, while "Ready" gives nullopt.
std::optional<StreamingChannelStateType> streamingChannelStateType(std::string_view raw) {
    return detail::caseOf(kRawTexts, raw);
}

void to_json(nlohmann::json& json, StreamingChannelStateType value) { json = rawValue(value); }

// An unknown text throws from caseFromJson before the assignment, so value keeps its old case.
void from_json(const nlohmann::json& json, StreamingChannelStateType& value) {
    value = detail::caseFromJson(kRawTexts, json);
}

}  // namespace audrel
