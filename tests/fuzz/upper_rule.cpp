// Fuzz target: the account upper-case rule keeps a text's length and never lets two accounts meet.
#include "db/unicode_upper.h"
#include "tests/fuzz/fuzz_check.h"

#include <QStringDecoder>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

using fuzzing::require;

namespace {

// The number of code points, by Qt's own decoder; nothing when the bytes are not UTF-8.
std::optional<qsizetype> codePoints(const std::string& bytes)
{
    QStringDecoder decode(QStringDecoder::Utf8,
                          QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decode.hasError())
        return std::nullopt;
    qsizetype n = 0;
    for (const QChar c : text)
        n += !c.isLowSurrogate();
    return n;
}

bool sameIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (up(a[i]) != up(b[i]))
            return false;
    }
    return true;
}

void check(const std::string& text)
{
    const std::string upper = db::unicodeUpper(text);
    const auto in = codePoints(text);
    const auto out = codePoints(upper);
    if (in) {
        require(out.has_value(), "UTF-8 stays UTF-8");
        require(*out == *in, "the length in code points stays");
    } else {
        require(!out, "bytes that are not UTF-8 stay so");
        require(upper.size() == text.size() && sameIgnoringAsciiCase(upper, text),
                "bytes that are not UTF-8 change in their ASCII letters only");
    }
    require(db::unicodeUpper(upper) == upper, "upper case is its own upper case");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    check(input);
    // Two accounts from one input, split at its first NUL byte: where they meet, both are UTF-8
    // or both differ only in ASCII case.
    const auto cut = input.find('\0');
    if (cut == std::string::npos)
        return 0;
    const std::string a = input.substr(0, cut);
    const std::string b = input.substr(cut + 1);
    check(b);
    if (db::unicodeUpper(a) == db::unicodeUpper(b)) {
        require(codePoints(a).has_value() == codePoints(b).has_value(),
                "a text that is not UTF-8 meets only another that is not");
        if (!codePoints(a))
            require(sameIgnoringAsciiCase(a, b), "texts that are not UTF-8 meet only when alike but for ASCII case");
    }
    return 0;
}
