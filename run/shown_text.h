// A stored text as a terminal or a log line can show it without harm.
#pragma once

#include <string>

namespace run {

// Every C0 and C1 control, DEL, and every explicit direction mark, embedding, override and
// isolate shows as an escape: \xNN for a byte below 0x80 and for a byte of text that is not
// UTF-8, \u{NNNN} for a character from U+0080 on. Everything else is kept as it is (backslashes
// too: stored file names use them as folder separators).
std::string shownText(const std::string& text);

} // namespace run
