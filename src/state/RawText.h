#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace audrel::detail {

// Case/raw-text pairs of an enumeration whose values are written as their texts.
template <typename E, std::size_t N>
using RawTextTable = std::array<std::pair<E, std::string_view>, N>;

template <typename E, std::size_t N>
constexpr std::string_view rawTextOf(const RawTextTable<E, N>& table, E value) {
    for (const auto& [e, text] : table)
        if (e == value) return text;
    return {};
}

// Exact, case-sensitive match; anything else is no case.
template <typename E, std::size_t N>
constexpr std::optional<E> caseOf(const RawTextTable<E, N>& table, std::string_view text) {
    for (const auto& [e, raw] : table)
        if (raw == text) return e;
    return std::nullopt;
}

// Reading requires a JSON string holding one of the raw texts; nlohmann reports a non-string itself.
template <typename E, std::size_t N>
E caseFromJson(const RawTextTable<E, N>& table, const nlohmann::json& json) {
    const auto text = json.get<std::string>();
    if (auto value = caseOf(table, text)) return *value;
    throw std::invalid_argument("unknown raw text \"" + text + "\"");
}

}  // namespace audrel::detail
