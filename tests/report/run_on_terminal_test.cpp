// purgewell-run as a person runs it at a terminal: the two questions answered by typing, and the
// progress line on standard error when, and only when, that is the terminal too.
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

// One update of the progress line, as the terminal got it.
struct BarUpdate {
    std::string pass;
    std::string bar;
    std::size_t row;
    std::size_t rows;
};

std::vector<BarUpdate> barUpdates(const std::string& shown)
{
    static const std::regex update("\r\x1b\\[K([A-Za-z]+(?: [A-Za-z0-9]+)?) \\[([^\\]]*)\\] ([0-9]+)/([0-9]+)");
    std::vector<BarUpdate> out;
    for (auto m = std::sregex_iterator(shown.begin(), shown.end(), update); m != std::sregex_iterator(); ++m)
        out.push_back({(*m)[1], (*m)[2], std::stoul((*m)[3]), std::stoul((*m)[4])});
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

TEST_F(ProgressOnTheTerminal, OneLineShowsEachPassAndItsRowsDoneOfItsRows)
{
    const auto rowsBefore = snapshot();
    TerminalChild run({PURGEWELL_RUN_COMMAND, "--yes", dbFile().string(), "ACME"}, commandEnvironment(kTestPassword));
    int status = -1;
    ASSERT_NO_THROW(status = run.finish());
    const std::string& shown = run.terminal();
    ASSERT_EQ(status, 0) << shown;
    const auto rowsAfter = snapshot();

    const std::vector<BarUpdate> updates = barUpdates(shown);
    ASSERT_FALSE(updates.empty()) << shown;
    // Redrawn in place, and wiped before the closing message takes the line.
    const std::size_t first = shown.find("\r\x1b[K");
    const std::size_t closing = shown.find("\r\x1b[K" + kCompleted + "\r\n");
    ASSERT_NE(closing, std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n', first), closing + 4 + kCompleted.size() + 1) << shown;

    const auto passes = passesInOrder();
    std::size_t passAt = 0;  // updates of one pass follow each other, the passes in run order
    for (std::size_t i = 0; i < updates.size(); ++i) {
        const BarUpdate& u = updates[i];
        SCOPED_TRACE(u.pass + " " + std::to_string(u.row) + "/" + std::to_string(u.rows));
        while (passAt < passes.size() && passes[passAt].first != u.pass)
            ++passAt;
        ASSERT_LT(passAt, passes.size()) << "not a pass, or out of order";
        ASSERT_GE(u.row, 1U);
        ASSERT_LE(u.row, u.rows);
        EXPECT_EQ(u.bar, std::string(30 * u.row / u.rows, '#') + std::string(30 - 30 * u.row / u.rows, '.'));
        const bool lastOfPass = i + 1 == updates.size() || updates[i + 1].pass != u.pass;
        if (!lastOfPass) {
            EXPECT_LT(u.row, updates[i + 1].row);
            continue;
        }
        // Every pass ends its line on all its rows, and those are the rows it changed.
        EXPECT_EQ(u.row, u.rows);
        if (const std::string& table = passes[passAt].second; !table.empty()) {
            EXPECT_EQ(u.rows, rowsChanged(rowsBefore.at(table), rowsAfter.at(table)));
        }
    }
    // Each table the run changed had its pass on the line.
    for (const auto& pass : passes) {
        const bool shownPass =
            std::any_of(updates.begin(), updates.end(), [&](const BarUpdate& u) { return u.pass == pass.first; });
        if (const std::string& table = pass.second; !table.empty()) {
            EXPECT_EQ(shownPass, rowsChanged(rowsBefore.at(table), rowsAfter.at(table)) > 0) << pass.first;
        }
    }
}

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

} // namespace
