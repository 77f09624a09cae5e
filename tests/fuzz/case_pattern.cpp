// Fuzz target: the server-side narrowing lets through every text the upper-case rule matches.
#include "db/postgres/case_pattern.h"
#include "db/unicode_upper.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using fuzzing::require;

namespace {

// The text's code points, or nothing when it is not UTF-8 (the server holds only UTF-8 there).
bool codePoints(std::string_view text, std::vector<char32_t>& out)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto c = db::decodeUtf8(text, at);
        if (!c)
            return false;
        out.push_back(*c);
    }
    return true;
}

// What the server's upper(column COLLATE "C") makes of a text: ASCII letters only.
char32_t serverUpper(char32_t c) { return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c; }

// The server's LIKE, one character per code point, with kPatternEscape before a literal.
bool like(const std::vector<char32_t>& text, std::size_t t, const std::vector<char32_t>& pattern, std::size_t p)
{
    while (p < pattern.size()) {
        const char32_t c = pattern[p];
        if (c == U'%') {
            for (std::size_t k = t; k <= text.size(); ++k) {
                if (like(text, k, pattern, p + 1))
                    return true;
            }
            return false;
        }
        if (t >= text.size())
            return false;
        if (c == U'_') {
            ++t;
            ++p;
            continue;
        }
        char32_t literal = c;
        if (c == static_cast<char32_t>(db::postgres::kPatternEscape)) {
            if (p + 1 >= pattern.size())
                return false;  // the server refuses a pattern ending in its escape
            literal = pattern[++p];
        }
        if (serverUpper(text[t]) != literal)
            return false;
        ++t;
        ++p;
    }
    return t == text.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<char32_t> points;
    if (!codePoints(text, points))
        return 0;
    const std::string upper = db::unicodeUpper(text);
    const auto pattern = db::postgres::caseNarrowingPattern(upper);
    require(pattern.has_value(), "the upper form of UTF-8 text is UTF-8 and gets a pattern");
    std::vector<char32_t> patternPoints;
    require(codePoints(*pattern, patternPoints), "the pattern is UTF-8");
    require(like(points, 0, patternPoints, 0), "the pattern lets through the text whose upper form it was made of");
    return 0;
}
