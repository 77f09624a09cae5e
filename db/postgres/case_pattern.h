// A server-side filter for the upper-case rule that lets through at least every text the rule matches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace db::postgres {

// The character that escapes the pattern's own wildcards.
inline constexpr char kPatternEscape = '!';

// A LIKE pattern (escaped by kPatternEscape) for the server's ASCII-only upper case of a column,
// upper(column COLLATE "C"): it matches every UTF-8 text that the program's upper-case rule maps
// to `upper`, and maybe others, which the client then refuses. Nothing when `upper` is not UTF-8:
// no UTF-8 text maps to it.
std::optional<std::string> caseNarrowingPattern(std::string_view upper);

} // namespace db::postgres
