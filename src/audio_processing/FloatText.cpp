/*
 * Formats floats as log text, either one value or a bracketed, comma-separated list of them.
 */
#include "audio_processing/FloatText.h"

#include <charconv>
#include <cmath>

namespace audrel {

std::string floatText(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);  // shortest round-trip form
    std::string text(buf, result.ptr);
    // to_chars gives "100" for 100.0f; with no point or exponent in the text, ".0" is appended,
    // whereas "1e+10" stays as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string floatListText(std::span<const float> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += floatText(values[i]);
    }
    return out + "]";
}

}  // namespace audrel
