// Simple upper-casing of UTF-8 text through Qt's Unicode tables.
#include "db/unicode_upper.h"

#include <QChar>

#include <cstddef>
#include <optional>

namespace db {

namespace {

// Upper-cases UTF-8 by decoding one code point at a time, mapping it through Qt and encoding it
// again. A single malformed sequence discards the result built so far and sends the whole text
// through the ASCII-only rule instead. The decoder moves the shared byte position only on success,
// which is what drives the loop forward.
std::string asciiUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

} // namespace

// `at` must be below text.size(), as the lead byte is read without a check. On failure it stays
// where it was.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t cp = 0;
    // Smallest code point that needs this many bytes; C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t least = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1Fu;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0Fu;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07u;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[at + i]);
        if (!continuation(c))
            return std::nullopt;
        // Each continuation byte adds six bits: for C3 BC, 3 shifted by six plus 0x3C gives 0xFC,
        // "ü".
        cp = (cp << 6) | (c & 0x3Fu);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    at += length;
    return cp;
}

namespace {

// Expects a valid code point and checks nothing; 0xDC becomes C3 9C.
void encode(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string unicodeUpper(std::string_view text)
{
    std::string out;
    // Only an estimate, since a mapping can change the byte count: "ı" takes two bytes, its upper
    // case "I" one.
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::optional<char32_t> cp = decodeUtf8(text, at);
        // Bytes that are not UTF-8 stay as they are: decoding them would turn different bytes into
        // the same replacement character, and two different accounts would match.
        if (!cp)
            return asciiUpper(text);
        // Qt's one-to-one mapping; the full mapping would let "ß" become "SS".
        encode(QChar::toUpper(*cp), out);
    }
    return out;
}

} // namespace db
