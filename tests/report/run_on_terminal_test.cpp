// purgewell-run as a person runs it at a terminal: the two questions answered by typing, and the
// progress line on standard error when, and only when, that is the terminal too.
#include "run/account_report.h"
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"
#include "tests/support/terminal_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string kFirstQuestion =
    "purgewell-run: This physically Deletes an account from the DB. Are you sure you wish to proceed? [y/N] ";
const std::string kLastQuestion = "purgewell-run: Last chance, Are you sure you wish to proceed? [y/N] ";
const std::string kQuestions[] = {kFirstQuestion, kLastQuestion};
const std::string kDeclined = "purgewell-run: not confirmed: nothing was done beyond the backup";
const std::string kCompleted = "purgewell-run: Account Deletion Completed";

struct AnswerCase {
    const char* name;
    std::vector<std::string> keys;  // typed at each question in turn, once it is shown
    int exitCode;
    bool confirmed;  // the run went ahead: rows changed, the audit file written
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnsweredOnTheTerminal : public RunFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnsweredOnTheTerminal, AsksEachQuestionAndDoesOnlyWhatTheAnswersAllow)
{
    const AnswerCase& c = GetParam();
    const auto rowsBefore = snapshot();
    ASSERT_FALSE(fs::exists(auditFile()));

    TerminalChild run({PURGEWELL_RUN_COMMAND, dbFile().string(), "ACME"}, commandEnvironment(kTestPassword));
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
        // Shown before the answer is read: a question left in a buffer would hang here.
        ASSERT_NO_THROW(run.waitFor(kQuestions[i])) << "question " << i + 1;
        run.type(c.keys[i]);
    }
    int status = -1;
    ASSERT_NO_THROW(status = run.finish());
    const std::string& shown = run.terminal();
    EXPECT_EQ(status, c.exitCode) << shown;

    // No question is asked again, and the last one only after a Yes to the first.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t times = i < c.keys.size() ? 1 : 0;
        std::size_t found = 0;
        for (auto at = shown.find(kQuestions[i]); at != std::string::npos; at = shown.find(kQuestions[i], at + 1))
            ++found;
        EXPECT_EQ(found, times) << "question " << i + 1 << " in: " << shown;
    }
    // The backup comes with the choice of the database, before either question.
    EXPECT_TRUE(fs::is_regular_file(dbFile().string() + ".001"));
    EXPECT_EQ(shown.find(kDeclined) != std::string::npos, !c.confirmed) << shown;
    if (c.confirmed) {
        EXPECT_TRUE(snapshot() != rowsBefore) << "no row changed";
        EXPECT_NE(audit().find("Account Deletion Completed"), std::string::npos) << audit();
    } else {
        EXPECT_TRUE(snapshot() == rowsBefore) << "rows changed";
        EXPECT_FALSE(fs::exists(auditFile()));
    }
}

const std::string kEnter = "\r";
const std::string kEndOfInput = "\x04";  // Ctrl-D on an empty line

INSTANTIATE_TEST_SUITE_P(
    Answers, AnsweredOnTheTerminal,
    ::testing::Values(AnswerCase{"EnterAlone", {kEnter}, 2, false},
                      AnswerCase{"No", {"n" + kEnter}, 2, false},
                      AnswerCase{"EndOfInput", {kEndOfInput}, 2, false},
                      AnswerCase{"SomethingElse", {"yep" + kEnter}, 2, false},
                      AnswerCase{"YesThenEnterAlone", {"y" + kEnter, kEnter}, 2, false},
                      AnswerCase{"YesThenNo", {"y" + kEnter, "n" + kEnter}, 2, false},
                      AnswerCase{"YesThenEndOfInput", {"y" + kEnter, kEndOfInput}, 2, false},
                      AnswerCase{"YesThenYes", {"y" + kEnter, "y" + kEnter}, 0, true},
                      AnswerCase{"YesInCapitalsThenSpacedY", {"YES" + kEnter, "  y " + kEnter}, 0, true},
                      // One line is one answer, however long: its tail is not the last chance's Yes.
                      AnswerCase{"OverlongLineEndingInYy", {std::string(62, ' ') + "yy" + kEnter}, 2, false},
                      AnswerCase{"OverlongYesThenYes", {std::string(100, ' ') + "y" + kEnter, "y" + kEnter}, 0, true}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

struct AboutCase {
    const char* name;
    std::vector<std::string> options;
    std::string mode;
};

void PrintTo(const AboutCase& c, std::ostream* os) { *os << c.name; }

class AboutToHappen : public RunFixture, public ::testing::WithParamInterface<AboutCase> {};

// Before the questions, one line says what a Yes would treat, by the report's counts; rows an
// earlier run flagged are counted apart from the live ones.
TEST_P(AboutToHappen, OneLineBeforeTheQuestionsNamesTheAccountTheDatabaseTheModeAndTheCounts)
{
    const AboutCase& c = GetParam();
    executeDirect(dbFile(), "UPDATE Letters SET opstatus = 'D' WHERE account = 'ACME'");
    run::ReportTotals t;
    {
        db::Database source;
        source.Open(dbFile().string(), kTestPassword, {.readOnly = true});
        t = run::AccountReport::read(source, dataFolder.string() + "/", "ACME").totals();
    }
    ASSERT_GT(t.flagged, 0U);
    ASSERT_GT(t.present, 0U);
    std::vector<std::string> argv{PURGEWELL_RUN_COMMAND};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {dbFile().string(), "ACME"});
    TerminalChild run(argv, commandEnvironment(kTestPassword));
    std::string before;
    ASSERT_NO_THROW(before = run.waitFor(kFirstQuestion));
    run.type(kEnter);
    int status = -1;
    ASSERT_NO_THROW(status = run.finish());
    EXPECT_EQ(status, 2) << run.terminal();
    // The backup's progress, wiped, then the line and the question.
    static const std::regex backupShown("^(\r\x1b\\[KBacking up the database: [^\r]*)+\r\x1b\\[K");
    EXPECT_TRUE(std::regex_search(before, backupShown)) << before;
    EXPECT_EQ(std::regex_replace(before, backupShown, ""),
              "purgewell-run: Account ACME in " + dbFile().string() + ", mode " + c.mode + ": "
                  + std::to_string(t.live) + " rows live, " + std::to_string(t.flagged) + " flagged, "
                  + std::to_string(t.present) + " files present\r\n" + kFirstQuestion);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AboutToHappen,
    ::testing::Values(AboutCase{"Flag", {}, "flag (rows flagged \"D\", no file removed)"},
                      AboutCase{"Delete", {"--delete"}, "delete (rows and files removed for good)"}),
    [](const ::testing::TestParamInfo<AboutCase>& info) { return std::string(info.param.name); });

class ListOnTheTerminal : public RunFixture {};

// A list is asked once for all its accounts, after a line for each and one with the totals; a Yes
// runs every one without asking again.
TEST_F(ListOnTheTerminal, AsksOnceAfterALinePerAccountAndTheTotals)
{
    const fs::path list = tmp.path() / "accounts.txt";
    std::ofstream(list) << "ACME\nNOBODY\n";
    TerminalChild run({PURGEWELL_RUN_COMMAND, "--accounts-from", list.string(), dbFile().string()},
                      commandEnvironment(kTestPassword));
    std::string before;
    ASSERT_NO_THROW(before = run.waitFor(kFirstQuestion));
    run.type("y" + kEnter);
    ASSERT_NO_THROW(run.waitFor(kLastQuestion));
    run.type("y" + kEnter);
    int status = -1;
    ASSERT_NO_THROW(status = run.finish());
    const std::string& shown = run.terminal();
    EXPECT_EQ(status, 4) << shown;
    const std::string mode = ", mode flag (rows flagged \"D\", no file removed): ";
    for (const std::string& line : {"purgewell-run: Account ACME in " + dbFile().string() + mode
                                        + "39 rows live, 0 flagged, 6 files present\r\n",
                                    "purgewell-run: Account NOBODY in " + dbFile().string() + mode
                                        + "0 rows live, 0 flagged, 0 files present\r\n",
                                    "purgewell-run: In all 2 accounts" + mode
                                        + "39 rows live, 0 flagged, 6 files present\r\n" + kFirstQuestion})
        EXPECT_NE(before.find(line), std::string::npos) << line << "\n" << before;
    for (const std::string& question : {kFirstQuestion, kLastQuestion})
        EXPECT_EQ(shown.find(question), shown.rfind(question)) << "asked once: " << shown;
    EXPECT_NE(shown.find("purgewell-run: NOBODY: Account Deletion Completed. Nothing of the account was found"),
              std::string::npos)
        << shown;
}

class TypedAhead : public RunFixture {
protected:
    TypedAhead() : RunFixture(Engine::Server) {}
};

// Keys pressed before a question shows answer nothing: here both questions' Yes, typed while the
// backup is under way (a pg_dump that waits for the test to let it go on), are dropped, and the
// Enter typed at the first question declines the run.
TEST_F(TypedAhead, KeysTypedBeforeTheQuestionShowsAnswerNothing)
{
    const TempFolder tools;
    const fs::path started = tools.path() / "started";
    const fs::path goOn = tools.path() / "go-on";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(goOn.c_str(), 0600), 0);
    std::ofstream(tools.path() / "pg_dump") << "#!/bin/sh\n"
                                               "if [ \"$1\" != --version ]; then\n"
                                               "  echo started >'" << started.string() << "'\n"
                                               "  read line <'" << goOn.string() << "'\n"
                                               "fi\n"
                                               "exec /usr/lib/postgresql/15/bin/pg_dump \"$@\"\n";
    fs::permissions(tools.path() / "pg_dump", fs::perms::owner_all);
    fs::create_symlink("/usr/lib/postgresql/15/bin/pg_restore", tools.path() / "pg_restore");
    const auto rowsBefore = snapshot();

    std::vector<std::string> environment = commandEnvironment(kTestPassword);
    environment.push_back("PURGEWELL_PG_DUMP_BINDIR=" + tools.path().string());
    // Open before the dump writes to it, so that its write never waits for a reader.
    const db::FileDescriptor told(::open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(told.get(), 0);
    TerminalChild run({PURGEWELL_RUN_COMMAND, dbFile().string(), "ACME"}, environment);
    pollfd watched{told.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&watched, 1, 60'000), 1) << "pg_dump did not start";
    run.type("y" + kEnter + "y" + kEnter);
    std::ofstream(goOn) << "go\n";

    ASSERT_NO_THROW(run.waitFor(kFirstQuestion));
    run.type(kEnter);
    int status = -1;
    ASSERT_NO_THROW(status = run.finish());
    EXPECT_EQ(status, 2) << run.terminal();
    EXPECT_EQ(run.terminal().find(kLastQuestion), std::string::npos) << run.terminal();
    EXPECT_TRUE(snapshot() == rowsBefore) << "rows changed";
}

// One update of the progress line, as the terminal got it: the backup's, or a pass's.
struct BarUpdate {
    bool backup = false;
    std::size_t number = 0;  // the pass's, of 21
    std::string pass;
    std::string bar;
    std::size_t row = 0;
    std::size_t rows = 0;
    std::size_t inAll = 0;
};

std::vector<BarUpdate> barUpdates(const std::string& shown)
{
    static const std::regex update(
        "\r\x1b\\[K(?:Backing up the database: [0-9.]+ (?:bytes|kB|MB) written, [0-9]+ s"
        "|pass ([0-9]+) of 21, ([A-Za-z]+(?: [A-Za-z0-9]+)?) \\[([^\\]]*)\\] ([0-9]+)/([0-9]+), ([0-9]+) rows? in all)");
    std::vector<BarUpdate> out;
    for (auto m = std::sregex_iterator(shown.begin(), shown.end(), update); m != std::sregex_iterator(); ++m) {
        if (!(*m)[1].matched)
            out.push_back({true, 0, "", "", 0, 0, 0});
        else
            out.push_back({false, std::stoul((*m)[1]), (*m)[2], (*m)[3], std::stoul((*m)[4]), std::stoul((*m)[5]),
                           std::stoul((*m)[6])});
    }
    return out;
}

// The passes in run order, each with the table whose rows it treats ("" for Notes, which reads complain).
std::vector<std::pair<std::string, std::string>> passesInOrder()
{
    std::vector<std::pair<std::string, std::string>> passes{
        {"Docindx", "Docindx"}, {"PhotoIndex", "PhotoIndx"}, {"Notes", ""}};
    for (const char* table : {"Letters", "cProdgrp", "cProduct", "csubgrp", "ccGroup", "csubsafe", "ccSafety",
                              "compextra", "ccSource", "cFrom", "cExtact", "cIntact", "cExanals", "cManufac",
                              "cSetSea2", "cSetSear"})
        passes.emplace_back(std::string("MasterFileRecord ") + table, table);
    passes.emplace_back("ComplaintRecord", "complain");
    passes.emplace_back("NewAccount", "ccaccnts");
    return passes;
}

std::size_t rowsChanged(const std::vector<std::string>& before, const std::vector<std::string>& after)
{
    return static_cast<std::size_t>(
        std::count_if(before.begin(), before.end(), [&](const std::string& row) {
            return std::find(after.begin(), after.end(), row) == after.end();
        }));
}

class ProgressOnTheTerminal : public RunFixture {};
using ProgressOnEachEngine = OnEachEngine<RunFixture>;

TEST_P(ProgressOnEachEngine, OneLineShowsTheBackupThenEachPassItsRowsAndTheRunsRows)
{
    const auto rowsBefore = snapshot();
    TerminalChild run({PURGEWELL_RUN_COMMAND, "--yes", dbFile().string(), "ACME"}, commandEnvironment(kTestPassword));
    int status = -1;
    ASSERT_NO_THROW(status = run.finish());
    const std::string& shown = run.terminal();
    ASSERT_EQ(status, 0) << shown;
    const auto rowsAfter = snapshot();
    std::size_t changed = 0;
    for (const auto& [table, rows] : rowsBefore)
        changed += rowsChanged(rows, rowsAfter.at(table));

    const std::vector<BarUpdate> updates = barUpdates(shown);
    // The backup's first reading is shown at once, the file's copy as the server's dump; the
    // run's rows follow at the line's pace.
    ASSERT_FALSE(updates.empty()) << shown;
    EXPECT_TRUE(updates.front().backup) << shown;
    // Redrawn in place, and wiped before the closing message takes the line.
    const std::size_t first = shown.find("\r\x1b[K");
    const std::size_t closing = shown.find("\r\x1b[K" + kCompleted + "\r\n");
    ASSERT_NE(closing, std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n', first), closing + 4 + kCompleted.size() + 1) << shown;

    const auto passes = passesInOrder();
    std::size_t inAll = 0;
    bool backingUp = true;  // the backup's updates come first, the passes' after
    for (const BarUpdate& u : updates) {
        if (u.backup) {
            EXPECT_TRUE(backingUp) << shown;
            continue;
        }
        backingUp = false;
        SCOPED_TRACE(u.pass + " " + std::to_string(u.row) + "/" + std::to_string(u.rows));
        ASSERT_GE(u.number, 1U);
        ASSERT_LE(u.number, passes.size());
        EXPECT_EQ(u.pass, passes[u.number - 1].first);
        ASSERT_GE(u.row, 1U);
        ASSERT_LE(u.row, u.rows);
        EXPECT_EQ(u.bar, std::string(30 * u.row / u.rows, '#') + std::string(30 - 30 * u.row / u.rows, '.'));
        // The run's rows go only forward, and hold at least the pass's.
        EXPECT_GE(u.inAll, std::max(inAll, u.row));
        EXPECT_LE(u.inAll, changed);
        inAll = u.inAll;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ProgressOnEachEngine, ::testing::ValuesIn(kEngines), engineTestName);

TEST_F(ProgressOnTheTerminal, NothingOfItWhenStandardErrorIsNotTheTerminal)
{
    TerminalChild run({PURGEWELL_RUN_COMMAND, "--yes", dbFile().string(), "ACME"}, commandEnvironment(kTestPassword),
                      {.errorToPipe = true});
    int status = -1;
    ASSERT_NO_THROW(status = run.finish());
    EXPECT_EQ(status, 0) << run.errorPipe();
    EXPECT_EQ(run.errorPipe(), kCompleted + "\n");
    EXPECT_EQ(run.terminal(), "");
}

struct ShownCase {
    const char* name;
    std::vector<std::string> environment;  // added to the test's own
    std::vector<std::string> options;
    const char* account;
    int exitCode;
    bool progressShown;   // as plain lines, no escape anywhere
    bool closingShown;
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class ShownOnTheTerminal : public RunFixture, public ::testing::WithParamInterface<ShownCase> {};

// Where no redraw may be sent, the progress comes in plain lines; --quiet shows none, nor the
// closing line of a clean run, but the line of a run that left something all the same.
TEST_P(ShownOnTheTerminal, PlainLinesOrNothingButWhatTheRunEndedWith)
{
    const ShownCase& c = GetParam();
    // A second account row: the account pass takes the first only, so the check finds one left.
    executeDirect(dbFile(), "INSERT INTO ccaccnts (account, opstatus) VALUES ('ZETA', ' ')");
    std::vector<std::string> environment = commandEnvironment(kTestPassword);
    for (const std::string& added : c.environment) {
        const std::string name = added.substr(0, added.find('=') + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
        environment.push_back(added);
    }
    std::vector<std::string> argv{PURGEWELL_RUN_COMMAND, "--yes"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {dbFile().string(), c.account});
    TerminalChild run(argv, environment);
    int status = -1;
    ASSERT_NO_THROW(status = run.finish());
    const std::string& shown = run.terminal();
    EXPECT_EQ(status, c.exitCode) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    // The terminal ends each line with CR LF; no other CR comes.
    for (std::size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1))
        EXPECT_EQ(shown.substr(at, 2), "\r\n") << shown;
    // The backup's copy is the first shown, in a plain line of its own.
    static const std::regex backupLine("^Backing up the database: [0-9.]+ (bytes|kB|MB) written, [0-9]+ s\r\n");
    EXPECT_EQ(std::regex_search(shown, backupLine), c.progressShown) << shown;
    const std::string closing = c.exitCode == 0 ? kCompleted + "\r\n" : kCompleted + ". After the run, 1 row";
    EXPECT_EQ(shown.find(closing) != std::string::npos, c.closingShown) << shown;
    if (!c.progressShown && c.closingShown) {
        EXPECT_EQ(shown.find(closing), 0U) << shown;
    }
    if (!c.progressShown && !c.closingShown) {
        EXPECT_EQ(shown, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, ShownOnTheTerminal,
    ::testing::Values(ShownCase{"DumbTerminal", {"TERM=dumb"}, {}, "ACME", 0, true, true},
                      ShownCase{"NoColor", {"NO_COLOR=1"}, {}, "ACME", 0, true, true},
                      ShownCase{"Quiet", {}, {"--quiet"}, "ACME", 0, false, false},
                      ShownCase{"QuietButSomethingLeft", {}, {"--quiet"}, "ZETA", 3, false, true}),
    [](const ::testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

} // namespace
