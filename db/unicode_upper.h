// The program's own upper-case rule, used on both sides of every account match.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// Upper-cases UTF-8 text one code point to one code point ("müller" -> "MÜLLER"): a text never
// changes its length in code points, so "straße" and "ﬁsh" keep their "ß" and "ﬁ" and never
// become another account's "STRASSE" or "FISH". Text that is not valid UTF-8 keeps every byte
// but its ASCII letters, so two different byte strings never meet in one upper-case form.
// Deterministic: it depends on nothing but its input and the Unicode tables built into Qt.
std::string unicodeUpper(std::string_view text);

// The code point that starts at byte `at`, strictly by the UTF-8 rules (no overlong forms, no
// surrogates, nothing past U+10FFFF), and `at` moved past it; nothing when the bytes there are
// not UTF-8.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at);

} // namespace db
