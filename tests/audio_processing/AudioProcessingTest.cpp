#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "audio_processing/FloatText.h"

using audrel::floatText;

TEST(FloatTextTest, WritesTheShortestRoundTripDecimalWithAtLeastOneFractionDigit) {
    const std::pair<float, const char*> cases[] = {
        {0.0f, "0.0"},       {-0.0f, "-0.0"},     {0.25f, "0.25"},   {-0.0123f, "-0.0123"}, {1.0f, "1.0"},
        {100.0f, "100.0"},   {0.1f, "0.1"},       {1e-07f, "1e-07"}, {1e10f, "1e+10"},
        {std::numeric_limits<float>::infinity(), "inf"}, {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(floatText(value), text) << text;
}

TEST(FloatTextTest, EveryTextReadsBackAsTheSameFloat) {
    for (float v : {0.3f, -1.0000305f, 3.4028235e38f, 1.17549435e-38f, 0.333333343f, 16777216.0f}) {
        EXPECT_EQ(std::stof(floatText(v)), v) << floatText(v);
    }
}
