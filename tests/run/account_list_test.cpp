// The account list read in one piece: the same accounts in the same order as read one by one.
#include "tests/support/account_list_rows.h"
#include "tests/support/run_fixture.h"

#include <algorithm>

using namespace testing_support;
using run::Answer;
using run::Buttons;
using run::Icon;
using run::MessageBox;

namespace {

class AccountList : public OnEachEngine<RunFixture> {};

TEST_P(AccountList, ALongListHoldsWhatReadingItAccountByAccountGivesAndReplacesTheListBefore)
{
    openDatabase();
    // This first read fills the list, so the read after the added rows shows that old items are
    // replaced: were they kept, the list would be longer than the one read account by account.
    purge.GetSourceAccounts();
    ASSERT_EQ(items.accountList, sample::liveAccounts());

    addAccountListRows(dbFile(), 3000);
    items.comboText = "typed";
    purge.GetSourceAccounts();
    // Comparing whole vectors checks the order and the repeats as well as the names.
    const std::vector<std::string> oneByOne = accountsOneByOne(purge.dbSource);
    EXPECT_EQ(items.accountList, oneByOne);
    EXPECT_EQ(items.comboText, "");
    EXPECT_TRUE(items.shown.empty());

    // And what that reading gives is the live accounts as stored, nothing else.
    const auto listed = [&](const std::string& a) { return std::count(oneByOne.begin(), oneByOne.end(), a); };
    // The server holds none of the three texts that are not UTF-8.
    ASSERT_EQ(oneByOne.size(), sample::liveAccounts().size() + onEngine(17, 14) + 3000);
    for (const char* a : {"\xc4" "CME", "\xc5" "CME", "\xff"})
        EXPECT_EQ(listed(a), onEngine(1, 0)) << a;
    // Spellings that differ in case, in a leading space or in how the ü is composed stay separate
    // items, each counted by its exact bytes. The empty text counts twice: one stored empty, one
    // Null.
    for (const char* a : {"Mu\xcc\x88ller", "MÜLLER", "müller", "", " ", " ACME", "acme", "Acme", "zeta", "42", "4.5",
                          "ZETA1", "l100000", "L102999"})
        EXPECT_EQ(listed(a), std::string(a).empty() ? 2 : 1) << a;  // Null shows as an empty item too
    // Two live rows with the same account give two items; the list does not merge them.
    EXPECT_EQ(listed("ACME"), 2);
    for (const char* a : {"FLAGGED", "LOWERFLAG", "NOSTATUS", "EMPTYSTATUS", "TWOSPACES"})
        EXPECT_EQ(listed(a), 0) << a;
}

TEST_P(AccountList, AListThatCannotBeReadLeavesItEmptyAndSaysWhy)
{
    struct Case {
        const char* what;
        bool open;
        std::string message;
    };
    const Case cases[] = {
        {"no database open", false, "The account list could not be read: No database is open: choose the database "
                                    "file first."},
        {"no account column", true, "The account list could not be read: " + noSuchColumn("ccaccnts", "account")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts closed, and the first one stays so.
        purge.dbSource.Close();
        if (c.open) {
            // The new table has acct where account is expected, so the database still opens and
            // the failure comes from reading the list.
            executeDirect(dbFile(), "DROP TABLE ccaccnts; CREATE TABLE ccaccnts (accid INTEGER PRIMARY KEY, acct TEXT,"
                                    " opstatus TEXT)");
            openDatabase();
        }
        // Old items and typed text are put in place so that a failed read has something to clear.
        items.accountList = {"LEFT OVER"};
        items.comboText = "typed";
        items.shown.clear();
        purge.GetSourceAccounts();
        EXPECT_TRUE(items.accountList.empty());
        EXPECT_EQ(items.comboText, "");
        // Exactly one message box may appear, so the cause is told once and nothing else follows
        // it.
        EXPECT_EQ(items.shown, (std::vector<MessageBox>{{c.message, Buttons::Ok, Answer::Ok, Icon::Exclamation}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, AccountList, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
