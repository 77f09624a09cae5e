// The pattern that narrows a match by the upper-case rule on the server, one position per code point.
#include "db/postgres/case_pattern.h"

#include "db/unicode_upper.h"

#include <QChar>

#include <array>

namespace db::postgres {

namespace {

// For each ASCII upper form, the one character the server's ASCII upper case gives every code
// point that the rule maps to it, or 0 where one of them is not ASCII (dotless i and long s are
// upper-cased to I and S by the rule, but left as they are by the server).
std::array<char, 128> exactPositions()
{
    std::array<char, 128> exact{};
    std::array<bool, 128> mixed{};
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        const char32_t upper = QChar::toUpper(c);
        if (upper >= 128)
            continue;
        if (c >= 128) {
            mixed[upper] = true;
            continue;
        }
        const char serverUpper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        if (exact[upper] != 0 && exact[upper] != serverUpper)
            mixed[upper] = true;
        exact[upper] = serverUpper;
    }
    for (std::size_t i = 0; i < exact.size(); ++i) {
        if (mixed[i])
            exact[i] = 0;
    }
    // NUL never reaches the server; a text holding it is refused before.
    exact[0] = 0;
    return exact;
}

} // namespace

std::optional<std::string> caseNarrowingPattern(std::string_view upper)
{
    static const std::array<char, 128> exact = exactPositions();
    std::string pattern;
    pattern.reserve(upper.size());
    std::size_t at = 0;
    while (at < upper.size()) {
        const std::optional<char32_t> cp = decodeUtf8(upper, at);
        if (!cp)
            return std::nullopt;
        const char c = *cp < 128 ? exact[*cp] : '\0';
        if (c == 0) {
            pattern += '_';
            continue;
        }
        if (c == '%' || c == '_' || c == kPatternEscape)
            pattern += kPatternEscape;
        pattern += c;
    }
    return pattern;
}

} // namespace db::postgres
