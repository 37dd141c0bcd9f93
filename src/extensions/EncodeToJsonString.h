#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace audrel {

// The text encodings a JSON answer can be asked for; hosts only ever receive UTF-8.
enum class TextEncoding { utf8 };

namespace detail {
// Writes every "/" as "\/". In dumped JSON a slash can only stand inside a string, so this is exact.
std::string escapeForwardSlashes(const std::string& json);
}  // namespace detail

// Compact JSON text of any value nlohmann can write (a `to_json` in reach), with the escaping hosts
// already parse: quotation mark, backslash and control characters escaped, "/" written as "\/",
// everything else as UTF-8. Absent when the value cannot be written or holds text that is not UTF-8.
template <typename T>
std::optional<std::string> encodeToJsonString(const T& value, [[maybe_unused]] TextEncoding encoding) {
    try {
        const nlohmann::json json = value;
        return detail::escapeForwardSlashes(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace audrel
