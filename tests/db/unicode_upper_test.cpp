// The upper-case rule both sides of every account match go through.
#include "db/unicode_upper.h"

#include <gtest/gtest.h>

TEST(UnicodeUpper, MapsWholeUnicodeNotJustAscii)
{
    const std::pair<const char*, const char*> cases[] = {
        {"acme", "ACME"},
        {"Acme2 & Sons", "ACME2 & SONS"},
        {"müller", "MÜLLER"},
        {"straße", "STRASSE"},
        {"ÅéÎ", "ÅÉÎ"},
        {"σοφία", "ΣΟΦΊΑ"},
        {"' or '1'='1", "' OR '1'='1"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(db::unicodeUpper(in), out) << in;
}
