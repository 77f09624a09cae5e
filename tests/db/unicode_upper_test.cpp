// The upper-case rule both sides of every account match go through.
#include "db/unicode_upper.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

// Code points of valid UTF-8, counted by an independent decoder.
qsizetype codePoints(const std::string& utf8)
{
    const QString s = QString::fromUtf8(utf8);
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i)
        n += !s.at(i).isLowSurrogate();
    return n;
}

} // namespace

TEST(UnicodeUpper, MapsEachCodePointToOneCodePoint)
{
    const std::pair<const char*, const char*> cases[] = {
        {"acme", "ACME"},
        {"Acme2 & Sons", "ACME2 & SONS"},
        {"müller", "MÜLLER"},
        {"ÅéÎ", "ÅÉÎ"},
        {"σοφία", "ΣΟΦΊΑ"},
        {"ς", "Σ"},                   // final sigma
        {"ı", "I"},                   // dotless i: two bytes become one, still one code point
        {"i\u0307", "I\u0307"},       // i with a combining dot above keeps the dot as a mark
        {"ǆ ǅ", "Ǆ Ǆ"},              // a digraph and its title-case form
        {"ÿ", "Ÿ"},                   // into another block
        {"ɐ", "Ɐ"},                   // two bytes become three
        {"москва", "МОСКВА"},
        {"\U00010428", "\U00010400"},  // four bytes, beyond the first plane
        {"' or '1'='1", "' OR '1'='1"},
        {"", ""},
        // No one-to-one upper case: they stay themselves and never become another account's text.
        {"straße", "STRAßE"},
        {"ﬁsh", "ﬁSH"},
        {"ŉ", "ŉ"},
        {"ǰ", "ǰ"},
        {"ΐ", "ΐ"},
        // Not UTF-8 (a legacy single-byte text, a cut sequence, an overlong form, a surrogate):
        // ASCII letters only, every other byte kept as it is.
        {"m\xfcller", "M\xfcLLER"},
        {"\xff", "\xff"},
        {"acm\xc3", "ACM\xc3"},
        {"\xc1\xa1x", "\xc1\xa1X"},
        {"\xed\xa0\x80z", "\xed\xa0\x80Z"},
        {"\xf4\x90\x80\x80q", "\xf4\x90\x80\x80Q"},
        {"ü\xff", "ü\xff"},  // one bad byte keeps the whole text as it is
    };
    for (const auto& [in, out] : cases) {
        const std::string upper = db::unicodeUpper(in);
        EXPECT_EQ(upper, out) << in;
        if (QString::fromUtf8(in).toUtf8() == QByteArray(in)) {
            EXPECT_EQ(codePoints(upper), codePoints(in)) << in;
        }
    }
}

TEST(UnicodeUpper, DifferentBytesThatAreNotUtf8NeverMatch)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a\xfe", "a\xff"},
        {"\xc3", "\xc4"},
        {"\xc4" "CME", "\xc5" "CME"},
        {"\xc4" "CME", "\xef\xbf\xbd" "CME"},  // the text a lossy display turns it into
        {"\xc4" "CME", "ÄCME"},                   // the same letter as UTF-8
        {"\xc1\xa1", "A"},                        // an overlong "a"
    };
    for (const auto& [a, b] : cases)
        EXPECT_NE(db::unicodeUpper(a), db::unicodeUpper(b)) << a << " / " << b;
}
