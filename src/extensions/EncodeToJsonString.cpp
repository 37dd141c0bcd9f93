/*
 * Escapes slashes in already-dumped JSON for encodeToJsonString.
 */
#include "extensions/EncodeToJsonString.h"

namespace audrel::detail {

std::string escapeForwardSlashes(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (const char c : json) {
        // Each slash gains a backslash before it: a/b becomes a\/b.
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace audrel::detail
