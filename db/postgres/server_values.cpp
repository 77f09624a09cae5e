// The server's text forms of values, read and written.
#include "db/postgres/server_values.h"

#include "db/db_error.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <string_view>

namespace db::postgres {

namespace {

// Type identities fixed by the server's catalogue since its first releases.
constexpr Oid kBool = 16;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kFloat4 = 700;
constexpr Oid kFloat8 = 701;
constexpr Oid kNumeric = 1700;
constexpr Oid kBpchar = 1042;

Value textValue(std::string_view text) { return std::string(text); }

Value integerValue(std::string_view text)
{
    std::int64_t i = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec != std::errc() || end != text.data() + text.size())
        return textValue(text);
    return i;
}

Value floatValue(std::string_view text)
{
    double d = 0;
    // Locale-free, unlike strtod under the window's locale; reads "NaN" and "Infinity" too.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || end != text.data() + text.size())
        return textValue(text);
    return d;
}

// A double holds every decimal of up to DBL_DIG significant digits in its normal range, and its
// shortest text gives them back; numeric values with more digits stay text, so no digit is lost.
Value numericValue(std::string_view text)
{
    int significant = 0;
    int pendingZeros = 0;
    bool leading = true;
    for (const char c : text) {
        if (c == '-' || c == '+' || c == '.')
            continue;
        if (c < '0' || c > '9')
            return textValue(text);  // NaN, Infinity
        if (c == '0') {
            if (!leading)
                ++pendingZeros;
            continue;
        }
        leading = false;
        significant += pendingZeros + 1;
        pendingZeros = 0;
    }
    if (significant > DBL_DIG)
        return textValue(text);
    Value v = floatValue(text);
    const auto* d = std::get_if<double>(&v);
    if (!d || !std::isfinite(*d) || (*d != 0 && std::fabs(*d) < DBL_MIN) || (*d == 0 && significant > 0))
        return textValue(text);
    return v;
}

} // namespace

Param paramOf(const Value& v)
{
    if (isNull(v))
        return std::nullopt;
    std::string text = textOf(v);
    if (text.find('\0') != std::string::npos)
        throw DbError("A text holding a zero byte cannot be sent to the database server.");
    return text;
}

Value valueAt(const PGresult* r, int row, int column)
{
    if (PQgetisnull(r, row, column))
        return Null{};
    return valueOfText({PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column))},
                       PQftype(r, column));
}

Value valueOfText(std::string_view text, Oid type)
{
    switch (type) {
    case kInt2:
    case kInt4:
    case kInt8:
        return integerValue(text);
    case kFloat4:
    case kFloat8:
        return floatValue(text);
    case kNumeric:
        return numericValue(text);
    case kBool:
        return std::int64_t{text == "t" ? 1 : 0};
    case kBpchar:
        // The blanks that pad a character(n) are no part of its value, as the server compares it.
        return textValue(text.substr(0, text.find_last_not_of(' ') + 1));
    default:
        return textValue(text);
    }
}

std::string arrayLiteral(const std::vector<std::string>& items)
{
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += i ? ",\"" : "\"";
        for (const char c : items[i]) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

} // namespace db::postgres
