// Keys of stored file names and complaint references, for narrowing the rows that name one file.
#include "db/name_key.h"

#include "db/unicode_upper.h"

namespace db {

std::optional<std::string> nameKeyOf(NameKey key, std::string_view value)
{
    if (key == NameKey::LastStep) {
        const auto last = value.find_last_of("/\\");
        return std::string(last == std::string_view::npos ? value : value.substr(last + 1));
    }
    // Eleven characters, each ASCII letter or digit kept and every other one (the padding too)
    // a '-', with the extension's full stop after the eighth.
    std::string name;
    std::size_t at = 0;
    for (int i = 0; i < 11; ++i) {
        char32_t c = U' ';
        if (at < value.size()) {
            const std::optional<char32_t> decoded = decodeUtf8(value, at);
            if (!decoded)
                return std::nullopt;
            c = *decoded;
        }
        const bool kept = (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
        name += kept ? static_cast<char>(c) : '-';
        if (i == 7)
            name += '.';
    }
    return name;
}

} // namespace db
