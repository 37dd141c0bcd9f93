/*
 * Checks `validUtf8` against a table: valid text, including multibyte sequences, comes back
 * unchanged, and each invalid sequence becomes exactly one replacement character.
 */
#include <gtest/gtest.h>

#include "extensions/ValidUtf8.h"

namespace audrel {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

struct Case {
    const char* name;
    std::string text;
    std::string expected;
};

class ValidUtf8Test : public ::testing::TestWithParam<Case> {};

TEST_P(ValidUtf8Test, InvalidSequencesBecomeReplacementCharactersAndValidTextStays) {
    EXPECT_EQ(validUtf8(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ValidUtf8Test,
    ::testing::Values(Case{"empty", "", ""}, Case{"ascii", "accessDenied", "accessDenied"},
                      Case{"multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
                      Case{"stray byte", "a\xFF" "b", "a" + kReplacement + "b"},
                      Case{"lone continuation", "\x80", kReplacement},
                      Case{"cut sequence at the end", "x\xE2\x82", "x" + kReplacement},
                      Case{"overlong slash", "\xC0\xAF", kReplacement},
                      Case{"surrogate", "\xED\xA0\x80", kReplacement},
                      Case{"past U+10FFFF", "\xF4\x90\x80\x80", kReplacement}),
    [](const auto& info) {
        // GoogleTest names may hold only letters, digits and underscores, so every other character
        // becomes `_`; for example, "cut sequence at the end" becomes "cut_sequence_at_the_end".
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
}  // namespace audrel
