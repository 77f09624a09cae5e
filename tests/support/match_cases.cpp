// The matching rule's cases.
#include "tests/support/match_cases.h"

namespace testing_support {

const std::vector<MatchCase>& matchCases()
{
    static const std::vector<MatchCase> cases = {
        {"acme", "ACME", true},
        {"ü", "Ü", true},
        {"ı", "I", true},
        {"Straße", "STRAßE", true},
        {"straße", "STRAßE", true},
        {"ſtraſſe", "STRASSE", true},
        {"ıstanbul", "ISTANBUL", true},
        {"istanbul", "ISTANBUL", true},
        {"İ", "İ", true},
        {"Émile", "émile", true},
        {"οδος", "ΟΔΟΣ", true},
        {"οδος", "οδος", true},
        {"ΟΔΟΣ", "οδοσ", true},
        {"ǆ", "ǅ", true},
        {"\U00010428", "\U00010400", true},
        {"50%", "50%", true},
        {"a!b", "A!B", true},
        {"", "", true},
        {"\xc4" "cme", "\xc4" "CME", true, true},  // not UTF-8: its ASCII letters still ignore case
        {"ACME", "acme", true, false, true},
        {"Straße", "STRASSE", false},
        {"STRASSE", "straße", false},
        {"ﬁsh", "FISH", false},
        {"ŉ", "ʼN", false},
        {"i", "İ", false},
        {"istanbul", "İSTANBUL", false},
        {"İstanbul", "istanbul", false},
        {"İ", "i̇", false},
        {"\u212Aelvin", "KELVIN", false},
        {"kelvin", "\u212Aelvin", false},
        // The chosen text goes in as a value, never as a pattern.
        {"500", "50%", false},
        {"axb", "A_B", false},
        {"a!b", "A!!B", false},
        {" acme", "ACME", false},
        {"acme", "acme ", false},
        {"acme", "", false},
        {"\xc4" "CME", "\xef\xbf\xbd" "CME", false, true},  // the text a lossy display shows for it
        {"\xc4" "CME", "ÄCME", false, true},
        {"\xc4" "CME", "\xc5" "CME", false, true},
        {"m\xfcller", "MÜLLER", false, true},
        {"\xc1\xa1", "A", false, true},  // an overlong "a"
    };
    return cases;
}

} // namespace testing_support
