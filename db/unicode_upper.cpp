// Unicode upper-casing through Qt's tables.
#include "db/unicode_upper.h"

#include <QString>
#include <QStringDecoder>

namespace db {

namespace {

std::string asciiUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

} // namespace

std::string unicodeUpper(std::string_view utf8)
{
    bool ascii = true;
    for (unsigned char c : utf8) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    // Most accounts are ASCII; skip the round trip through UTF-16.
    if (ascii)
        return asciiUpper(utf8);
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
    // Bytes that are not UTF-8 stay as they are: decoding them would turn different bytes into
    // the same replacement character, and two different accounts would match.
    if (decode.hasError())
        return asciiUpper(utf8);
    const QByteArray upper = text.toUpper().toUtf8();
    return std::string(upper.constData(), static_cast<std::size_t>(upper.size()));
}

} // namespace db
