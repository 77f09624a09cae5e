// The program's own upper-case rule, used on both sides of every account match.
#pragma once

#include <string>
#include <string_view>

namespace db {

// Full Unicode upper-casing of UTF-8 text ("müller" -> "MÜLLER", "straße" -> "STRASSE").
// Deterministic: it depends on nothing but its input and the Unicode tables built into Qt.
std::string unicodeUpper(std::string_view utf8);

} // namespace db
