// The program's account matching rule as a table of cases, for each engine and each kind of
// server database to be held to.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// A stored account and a chosen one, and whether they are one account: they are when they
// upper-case alike one code point at a time, whatever the engine's own upper() or collation says.
// The rule is symmetric, so each case holds with the two swapped.
struct MatchCase {
    std::string stored;
    std::string chosen;
    bool matches;
    bool notUtf8 = false;       // one side is not UTF-8 text, which a server database refuses
    bool storedAsBlob = false;  // the stored side is a blob holding the text, a file's own kind
};

const std::vector<MatchCase>& matchCases();

} // namespace testing_support
