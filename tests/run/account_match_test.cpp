// Whole runs over accounts that differ only in ways case rules and lossy displays blur.
#include "tests/support/run_fixture.h"

#include <algorithm>
#include <optional>
#include <set>

using namespace testing_support;

namespace {

// Accounts beside the sample's own, each with a row in every table and a live account row. A
// server's database holds only UTF-8, so the two that are not are the file's alone.
const std::vector<std::string> kUtf8LookAlikes = {"Straße", "STRASSE"};
const std::vector<std::string> kAllLookAlikes = {"Straße", "STRASSE", "\xc4" "CME", "\xc5" "CME"};

std::string accountOf(const std::string& row)
{
    const auto first = row.find('|');
    return row.substr(first + 1, row.find('|', first + 1) - first - 1);
}

struct Case {
    const char* name;
    std::optional<std::string> typed;   // the text typed into the box
    std::optional<std::string> picked;  // else the list item picked, as stored
    bool flagOnly;
    std::set<std::string> treated;      // the stored accounts whose rows the run must treat
    bool notUtf8 = false;               // about stored texts only the file can hold
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AccountMatchRun : public OnEachEngineWith<RunFixture, Case> {
protected:
    void SetUp() override
    {
        addAccountRows(dbFile(), lookAlikes());
        openDatabase();
    }
    std::vector<std::string> lookAlikes() const { return onEngine(kAllLookAlikes, kUtf8LookAlikes); }
};

TEST_P(AccountMatchRun, TreatsTheChosenAccountsRowsAndNoLookAlikes)
{
    const Case& c = testCase();
    purge.GetSourceAccounts();
    const std::vector<std::string> listedBefore = items.accountList;
    for (const std::string& a : lookAlikes())
        ASSERT_NE(std::find(listedBefore.begin(), listedBefore.end(), a), listedBefore.end()) << "listed as stored";
    if (c.picked) {
        const auto at = std::find(listedBefore.begin(), listedBefore.end(), *c.picked);
        items.pickAccount(static_cast<std::size_t>(at - listedBefore.begin()));
    } else {
        items.comboText = *c.typed;
    }
    items.flag = c.flagOnly;
    const auto before = snapshot();

    purge.purgeAccount(items.runRequest());

    // A run that treats no account's rows says that it found nothing after its completion box.
    EXPECT_EQ(items.shownTexts().back(), c.treated.empty() ? run::kNothingFoundText : "Account Deletion Completed");
    const auto after = snapshot();
    for (const auto& [table, rows] : before) {
        std::vector<std::string> expected;
        for (std::string row : rows) {
            if (c.treated.contains(accountOf(row))) {
                if (!c.flagOnly)
                    continue;
                row.replace(row.find("| |"), 3, "|D|");
            }
            expected.push_back(row);
        }
        EXPECT_EQ(after.at(table), expected) << table;
    }
    std::vector<std::string> listedAfter = listedBefore;
    std::erase_if(listedAfter, [&](const std::string& a) { return c.treated.contains(a); });
    EXPECT_EQ(items.accountList, listedAfter);
}

const Case kCases[] = {
    {"TypedWithoutSharpS", "Strasse", std::nullopt, false, {"STRASSE"}},
    {"TypedWithSharpS", "straße", std::nullopt, false, {"Straße"}},
    {"PickedNotUtf8", std::nullopt, "\xc5" "CME", true, {"\xc5" "CME"}, true},
    {"PickedTheOtherNotUtf8", std::nullopt, "\xc4" "CME", false, {"\xc4" "CME"}, true},
    // What a lossy display shows for both: typed, it is taken as typed and names neither.
    {"TypedAsALossyDisplayShowsIt", "\xef\xbf\xbd" "CME", std::nullopt, false, {}},
};

std::vector<std::tuple<Engine, Case>> engineCases()
{
    std::vector<std::tuple<Engine, Case>> all;
    for (const Engine e : kEngines) {
        for (const Case& c : kCases) {
            if (e == Engine::File || !c.notUtf8)
                all.emplace_back(e, c);
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Accounts, AccountMatchRun, ::testing::ValuesIn(engineCases()), engineCaseTestName<Case>);

} // namespace
