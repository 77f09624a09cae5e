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
        // Not UTF-8 (a legacy single-byte text): ASCII letters only, other bytes kept as they are.
        {"m\xfcller", "M\xfcLLER"},
        {"\xff", "\xff"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(db::unicodeUpper(in), out) << in;
}

TEST(UnicodeUpper, DifferentBytesThatAreNotUtf8NeverMatch)
{
    EXPECT_NE(db::unicodeUpper("a\xfe"), db::unicodeUpper("a\xff"));
    EXPECT_NE(db::unicodeUpper("\xc3"), db::unicodeUpper("\xc4"));
}
