// The note file name rule.
#include "run/note_name.h"

#include <QList>
#include <QString>

namespace run {

// Builds eight characters, a dot and three more from the reference, then overwrites the argument
// with them.
void Get_Name(std::string& Conv)
{
    const QList<uint> chars = QString::fromUtf8(Conv.data(), static_cast<qsizetype>(Conv.size())).toUcs4();
    std::string name;
    for (qsizetype i = 0; i < 11; ++i) {
        // A short reference is filled with spaces, which become dashes: "AB/12" gives
        // "AB-12---.---".
        const uint c = i < chars.size() ? chars[i] : uint(' ');
        const bool kept = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        name += kept ? static_cast<char>(c) : '-';
        if (i == 7)
            name += '.';
    }
    Conv = name;
}

} // namespace run
