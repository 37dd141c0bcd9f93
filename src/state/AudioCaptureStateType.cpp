/*
 * Maps each AudioCaptureStateType case to its raw text through one two-entry table, which both the
 * text conversions and the JSON conversions read. Because writing and reading share that table, a
 * case written to JSON reads back as the same case.
 */
#include "state/AudioCaptureStateType.h"

#include "state/RawText.h"

namespace audrel {

namespace {
constexpr detail::RawTextTable<AudioCaptureStateType, 2> kRawTexts{{
    {AudioCaptureStateType::running, "running"},
    {AudioCaptureStateType::idle, "idle"},
}};
}  // namespace

std::string_view rawValue(AudioCaptureStateType value) { return detail::rawTextOf(kRawTexts, value); }

// Exact, case-sensitive lookup: "running" gives running, while "Running" gives nullopt.
std::optional<AudioCaptureStateType> audioCaptureStateType(std::string_view raw) {
    return detail::caseOf(kRawTexts, raw);
}

void to_json(nlohmann::json& json, AudioCaptureStateType value) { json = rawValue(value); }

// An unknown text throws std::invalid_argument from caseFromJson before the assignment, so value
// keeps its earlier case.
void from_json(const nlohmann::json& json, AudioCaptureStateType& value) {
    value = detail::caseFromJson(kRawTexts, json);
}

}  // namespace audrel
