// Escaping the characters that could drive a terminal or reorder what it shows.
#include "run/shown_text.h"

#include <QList>
#include <QString>

#include <cstdio>

namespace run {

namespace {

bool isUtf8(const std::string& text)
{
    const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// The C1 controls and the characters that set a direction explicitly: marks, embeddings,
// overrides and isolates.
bool isShownEscaped(char32_t c)
{
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
           || (c >= 0x2066 && c <= 0x2069);
}

std::string escape(const char* format, unsigned value)
{
    char buf[16];
    (void)std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

} // namespace

std::string shownText(const std::string& text)
{
    std::string out;
    if (!isUtf8(text)) {
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            out += c < 0x20 || c >= 0x7F ? escape("\\x%02X", c) : std::string(1, ch);
        }
        return out;
    }
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    for (const uint code : decoded.toUcs4()) {
        const auto c = static_cast<char32_t>(code);
        if (c < 0x20 || c == 0x7F)
            out += escape("\\x%02X", static_cast<unsigned>(c));
        else if (isShownEscaped(c))
            out += escape("\\u{%04X}", static_cast<unsigned>(c));
        else
            out += QString::fromUcs4(&c, 1).toStdString();
    }
    return out;
}

} // namespace run
