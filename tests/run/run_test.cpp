// The run controller: confirmations, the audit file, the passes in order, and every way a run ends.
#include "tests/support/run_fixture.h"

#include <unistd.h>

using namespace testing_support;
using run::Answer;
using run::Buttons;
using run::Icon;
using run::MessageBox;

namespace {

const MessageBox kFirstQuestion{"This physically Deletes an account from the DB. Are you sure you wish to proceed?",
                                Buttons::YesNo, Answer::Yes, Icon::None};
const MessageBox kLastChance{"Last chance, Are you sure you wish to proceed?", Buttons::YesNo, Answer::Yes, Icon::None};

MessageBox critical(const std::string& text) { return {text, Buttons::Ok, Answer::Ok, Icon::Critical}; }

// The audit entries of one table pass over the sample's rows of ACME.
std::vector<std::string> masterEntries(const std::string& table, const std::vector<std::string>& codes)
{
    std::vector<std::string> e{"MasterFileRecord Function entered for Table " + table};
    if (codes.empty()) {
        std::string first = "MasterFileRecord Function Exit - Table " + table;
        first += std::string(56 - first.size(), ' ');
        e.push_back(first + "+ - No Records");
        return e;
    }
    for (const std::string& c : codes)
        e.push_back(table + ": " + c + " Deleted");
    e.push_back("MasterFileRecord Function Complete and Exit");
    return e;
}

// What the sample holds for ACME in the sixteen tables, in run order.
const std::vector<std::pair<std::string, std::vector<std::string>>> kAcmeRows = {
    {"Letters", {"LET-0001"}},
    {"cProdgrp", {"CPR-0001", "CPR-0002"}},
    {"cProduct", {"CPR-0001", "", "CPR-0003"}},
    {"csubgrp", {"CSU-0001"}},
    {"ccGroup", {"CCG-0001", "CCG-0002"}},
    {"csubsafe", {"CSU-0001", "CSU-0002", "CSU-0003"}},
    {"ccSafety", {"CCS-0001"}},
    {"compextra", {"COM-0001", "COM-0002"}},
    {"ccSource", {"CCS-0001", "CCS-0002", "CCS-0003"}},
    {"cFrom", {}},
    {"cExtact", {"CEX-0001", "CEX-0002"}},
    {"cIntact", {"CIN-0001", "CIN-0002", "CIN-0003"}},
    {"cExanals", {"CEX-0001"}},
    {"cManufac", {"CMA-0001", "CMA-0002"}},
    {"cSetSea2", {"CSE-0001", "CSE-0002", "CSE-0003"}},
    {"cSetSear", {"CSE-0001"}},
};

std::vector<std::string> wholeRunEntries(std::size_t tables = kAcmeRows.size())
{
    std::vector<std::string> e{"Audit File Opened"};
    for (std::size_t i = 0; i < tables; ++i) {
        const auto t = masterEntries(kAcmeRows[i].first, kAcmeRows[i].second);
        e.insert(e.end(), t.begin(), t.end());
    }
    return e;
}

bool isMaster(const std::string& table)
{
    for (const auto& m : run::masterTables()) {
        if (table == m.name)
            return true;
    }
    return false;
}

class RunTest : public RunFixture {};

TEST_F(RunTest, FlagOnlyRunFlagsTheAccountEverywhereAndLogsEveryStep)
{
    openDatabase();
    items.comboText = "acme";
    const auto before = snapshot();
    purge.cmdImport_Click();

    EXPECT_EQ(items.shown, (std::vector<MessageBox>{kFirstQuestion, kLastChance,
                                                      critical("Account Deletion Completed")}));
    std::vector<std::string> entries = wholeRunEntries();
    entries.push_back("Account Deletion Completed");
    EXPECT_EQ(audit(), auditText(entries));

    const auto after = snapshot();
    for (const auto& [table, rows] : before) {
        ASSERT_EQ(after.at(table).size(), rows.size()) << table;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::string expected = rows[i];
            if (isMaster(table) && rowOfAccount(expected, "ACME"))
                expected.replace(expected.find("| |"), 3, "|D|");
            EXPECT_EQ(after.at(table)[i], expected) << table;
        }
    }
    EXPECT_EQ(items.comboText, "");
    EXPECT_EQ(items.accountList, sample::liveAccounts());
    EXPECT_EQ(items.progressHistory.front(), "Opening Audit File");
    EXPECT_EQ(items.progressHistory[1], "Starting on Letters ");
    EXPECT_EQ(items.progress, "Deleting MasterFile cSetSear Record: CSE-0001");
}

TEST_F(RunTest, DeleteRunRemovesTheAccountsRowsAndLeavesEveryOtherRow)
{
    openDatabase();
    items.comboText = "ACME";
    items.flag = false;
    const auto before = snapshot();
    purge.cmdImport_Click();

    std::vector<std::string> entries = wholeRunEntries();
    entries.push_back("Account Deletion Completed");
    EXPECT_EQ(audit(), auditText(entries));
    const auto after = snapshot();
    for (const auto& [table, rows] : before) {
        std::vector<std::string> expected;
        for (const std::string& r : rows) {
            if (!(isMaster(table) && rowOfAccount(r, "ACME")))
                expected.push_back(r);
        }
        EXPECT_EQ(after.at(table), expected) << table;
    }
    EXPECT_EQ(integrityCheck(dbFile()), "ok");
}

TEST_F(RunTest, NoToEitherQuestionEndsTheRunSilently)
{
    openDatabase();
    items.comboText = "ACME";
    const auto before = snapshot();
    const std::pair<std::deque<Answer>, std::vector<MessageBox>> cases[] = {
        {{Answer::No}, {kFirstQuestion}},
        {{Answer::Yes, Answer::No}, {kFirstQuestion, kLastChance}},
    };
    for (const auto& [answers, shown] : cases) {
        items.answers = answers;
        items.shown.clear();
        purge.cmdImport_Click();
        EXPECT_EQ(items.shown, shown);
        EXPECT_FALSE(std::filesystem::exists(auditFile()));
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(items.progressHistory.empty());
    }
}

TEST_F(RunTest, AnAuditFileThatCannotBeOpenedCancelsBeforeAnyPass)
{
    openDatabase();
    items.comboText = "ACME";
    std::filesystem::create_directory(auditFile());
    const auto before = snapshot();
    purge.cmdImport_Click();
    EXPECT_EQ(items.shown, (std::vector<MessageBox>{kFirstQuestion, kLastChance,
                                                      critical("unable to Open Audit Box. Import Cancelled")}));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(items.progress, "Opening Audit File");
}

TEST_F(RunTest, AFailingTablePassStopsTheRunWithItsMessageAndEntry)
{
    executeDirect(dbFile(), "DROP TABLE cExtact");
    openDatabase();
    items.comboText = "ACME";
    items.flag = false;
    const auto before = snapshot();
    purge.cmdImport_Click();

    EXPECT_EQ(items.shown.back(), critical("Error during MasterFileRecord cExtact. Import Cancelled"));
    std::vector<std::string> entries = wholeRunEntries(10);
    entries.insert(entries.end(), {"MasterFileRecord Function entered for Table cExtact",
                                   "Error Occured: no such table: cExtact",
                                   "MasterFileRecord Function Complete and Exit",
                                   "Error during MasterFileRecord cExtact"});
    EXPECT_EQ(audit(), auditText(entries));

    const auto after = snapshot();
    bool reached = false;
    for (const auto& m : run::masterTables()) {
        const std::string table = m.name;
        if (table == "cExtact") {
            reached = true;
            continue;
        }
        std::size_t acme = 0;
        for (const std::string& r : after.at(table))
            acme += rowOfAccount(r, "ACME");
        if (reached) {
            EXPECT_EQ(after.at(table), before.at(table)) << table << " was touched after the failure";
        } else {
            EXPECT_EQ(acme, 0u) << table;
        }
    }
    EXPECT_EQ(items.comboText, "ACME") << "the list is not reloaded after a failure";
    EXPECT_EQ(items.progressHistory.end()[-2], "Starting on External Actions ");
    EXPECT_EQ(items.progress, "Getting Source Recordset") << "the last text set before the failure stays";
}

TEST_F(RunTest, WithNoDatabaseChosenTheAuditFileLandsInTheCurrentFolderAndTheFirstPassFails)
{
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    items.comboText = "ACME";
    purge.cmdImport_Click();
    std::filesystem::current_path(cwd);

    EXPECT_EQ(items.shown.back(), critical("Error during MasterFileRecord Letters. Import Cancelled"));
    EXPECT_EQ(audit(), auditText({"Audit File Opened", "MasterFileRecord Function entered for Table Letters",
                                  std::string("Error Occured: ") + db::kNoDatabaseOpen,
                                  "MasterFileRecord Function Complete and Exit",
                                  "Error during MasterFileRecord Letters"}));
}

TEST_F(RunTest, AFullDiskUnderTheAuditFileEndsTheRunInOrderAndSaysSo)
{
    openDatabase();
    items.comboText = "ACME";
    std::filesystem::create_symlink("/dev/full", auditFile());
    const auto before = snapshot();
    purge.cmdImport_Click();
    EXPECT_EQ(items.shown,
              (std::vector<MessageBox>{kFirstQuestion, kLastChance,
                                       critical("Error during MasterFileRecord Letters. Import Cancelled"),
                                       {"The audit file " + auditFile().string()
                                            + " is incomplete: No space left on device",
                                        Buttons::Ok, Answer::Ok, Icon::Exclamation}}));
    EXPECT_EQ(snapshot(), before) << "no row may be treated without its entry";
    EXPECT_FALSE(purge.nextFile.isOpen());
}

TEST_F(RunTest, TheControllersOwnFailedWritesAreReportedOnceAfterTheEnd)
{
    openDatabase();
    items.comboText = "ZETA";  // no rows: two entries per table pass
    purge.nextFile.failEntryNumber(1 + 2 * 16 + 1);  // "Account Deletion Completed"
    purge.cmdImport_Click();
    ASSERT_EQ(items.shown.size(), 4u);
    EXPECT_EQ(items.shown[2], critical("Account Deletion Completed"));
    EXPECT_EQ(items.shown[3].icon, Icon::Exclamation);
    EXPECT_EQ(items.shown[3].text, "The audit file " + auditFile().string() + " is incomplete: No space left on device");
    EXPECT_EQ(items.accountList, sample::liveAccounts()) << "the run still ends in order";
}

TEST_F(RunTest, ALockHeldLongerThanTheBusyTimeoutStopsThePassAndLosesNothing)
{
    openDatabase({.busyTimeoutMs = 200});
    items.comboText = "ACME";
    items.flag = false;
    std::unique_ptr<ExclusiveLock> lock;
    int rowsSeen = 0;
    items.onRefresh = [&] {
        // Another user locks the file in the middle of cProdgrp's rows.
        if (++rowsSeen == 3)
            lock = std::make_unique<ExclusiveLock>(dbFile());
    };
    purge.cmdImport_Click();
    lock.reset();

    EXPECT_EQ(items.shown.back(), critical("Error during MasterFileRecord cProdgrp. Import Cancelled"));
    const std::string text = audit();
    EXPECT_NE(text.find(auditText({"cProdgrp: CPR-0001 Deleted", "cProdgrp: CPR-0002 Deleted",
                                   "Error Occured: database is locked",
                                   "MasterFileRecord Function Complete and Exit",
                                   "Error during MasterFileRecord cProdgrp"})),
              std::string::npos)
        << text;
    EXPECT_EQ(integrityCheck(dbFile()), "ok");
    int left = 0;
    for (const std::string& r : tableRows(dbFile(), "cProdgrp"))
        left += rowOfAccount(r, "ACME");
    EXPECT_EQ(left, 1) << "the row whose removal met the lock stays, the one before is gone";
    for (const std::string& r : tableRows(dbFile(), "Letters"))
        EXPECT_FALSE(rowOfAccount(r, "ACME"));
}

TEST_F(RunTest, TheAccountListShowsLiveAccountsAsPeopleReadThemAndSurvivesAFailure)
{
    openDatabase();
    executeDirect(dbFile(), "INSERT INTO ccaccnts (account, opstatus) VALUES (NULL, ' '), ('aardvark', ' '),"
                            " ('zulu', 'D')");
    purge.GetSourceAccounts();
    std::vector<std::string> expected{""};  // a Null account shows as an empty item, first
    expected.push_back("aardvark");
    for (const auto& a : sample::liveAccounts())
        expected.push_back(a);
    EXPECT_EQ(items.accountList, expected);
    EXPECT_EQ(items.comboText, "");
    EXPECT_TRUE(items.shown.empty());

    executeDirect(dbFile(), "DROP TABLE ccaccnts");
    purge.GetSourceAccounts();
    EXPECT_TRUE(items.accountList.empty());
    ASSERT_EQ(items.shown.size(), 1u);
    EXPECT_EQ(items.shown[0], (MessageBox{"The account list could not be read: no such table: ccaccnts", Buttons::Ok,
                                          Answer::Ok, Icon::Exclamation}));
}

TEST_F(RunTest, ASecondRunReplacesTheFirstRunsAuditFile)
{
    openDatabase();
    items.comboText = "ZETA";
    purge.cmdImport_Click();
    const std::string first = audit();
    items.comboText = "ZETA";
    items.answers = {Answer::Yes, Answer::Yes};
    purge.cmdImport_Click();
    EXPECT_EQ(audit(), first);
}

} // namespace
