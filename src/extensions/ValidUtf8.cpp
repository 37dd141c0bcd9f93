/*
 * Repairs invalid UTF-8 with the utf8cpp library.
 */
#include "extensions/ValidUtf8.h"

#include <iterator>

#include <utf8cpp/utf8.h>

namespace audrel {

std::string validUtf8(std::string text) {
    if (utf8::is_valid(text.begin(), text.end())) return text;
    std::string repaired;
    // Room to grow: each U+FFFD takes three bytes.
    repaired.reserve(text.size() + 8);
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(repaired));
    return repaired;
}

}  // namespace audrel
