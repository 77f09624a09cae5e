// Unicode upper-casing through Qt's tables.
#include "db/unicode_upper.h"

#include <QString>

namespace db {

std::string unicodeUpper(std::string_view utf8)
{
    bool ascii = true;
    for (unsigned char c : utf8) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        // Most accounts are ASCII; skip the round trip through UTF-16.
        std::string out(utf8);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    const QByteArray upper =
        QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toUpper().toUtf8();
    return std::string(upper.constData(), static_cast<std::size_t>(upper.size()));
}

} // namespace db
