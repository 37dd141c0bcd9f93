#pragma once

#include <span>
#include <string>

namespace audrel {

// The shortest decimal text that reads back as the same float, with at least one digit after the point
// ("0.0", "0.25", "-0.0123", "100.0"); exponent form where it is shorter ("1e-07", "1e+10");
// "nan", "inf" and "-inf" for the non-finite values.
std::string floatText(float value);

// The samples as a list: "[0.5, -0.25, 1.0]".
std::string floatListText(std::span<const float> values);

}  // namespace audrel
