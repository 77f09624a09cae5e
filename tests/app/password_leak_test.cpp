// Where the database password could leak, on both engines: boxes, audit file, journal, pg_dump's command line and environment, the commands' output.
#include "app/frm_purgewell.h"
#include "app/run_command.h"
#include "app/terminal_items.h"
#include "run/journal.h"
#include "tests/app/kept_records.h"
#include "tests/app/terminal_session.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/support/no_bus.h"
#include "tests/support/run_fixture.h"

#include <QProcess>
#include <QPushButton>
#include <QComboBox>
#include <QCheckBox>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Distinctive, so that a hit can only be the password itself; neither is the fixtures' password.
constexpr const char* kSecret = "Qz7-LeakPw-91";
constexpr const char* kWrongSecret = "Wx4-WrongPw-38";
// An absolute path, so that the recording script starts the real pg_dump and not itself. The
// server engine's cases need the tools to be in this folder.
constexpr const char* kRealTools = "/usr/lib/postgresql/15/bin";

// A file that does not exist reads as an empty string. The test relies on this where no audit file
// or pg_dump record was written.
std::string bytesOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// PURGEWELL_PG_DUMP_BINDIR set while this lives.
class ToolFolder {
public:
    // Replaces a value that is already set. The environment belongs to the whole process, so
    // children started meanwhile inherit it.
    explicit ToolFolder(const fs::path& folder) { ::setenv("PURGEWELL_PG_DUMP_BINDIR", folder.c_str(), 1); }
    ~ToolFolder() { ::unsetenv("PURGEWELL_PG_DUMP_BINDIR"); }
    // A copy's destructor would unset the variable while the other object still needs it.
    ToolFolder(const ToolFolder&) = delete;
    ToolFolder& operator=(const ToolFolder&) = delete;
};

enum class Front { Window, Command, Report };
// WrongPassword changes what the front end is given, not the database. ChoiceFails keeps the right
// password but takes a table away, so the failure comes after the database has opened.
enum class Fault { None, WrongPassword, ChoiceFails };

struct Case {
    const char* name;
    Front front;
    Fault fault;
};

const Case kCases[] = {
    {"WindowRun", Front::Window, Fault::None},
    {"WindowWrongPassword", Front::Window, Fault::WrongPassword},
    {"WindowChoiceFails", Front::Window, Fault::ChoiceFails},
    {"CommandRun", Front::Command, Fault::None},
    {"CommandWrongPassword", Front::Command, Fault::WrongPassword},
    {"CommandChoiceFails", Front::Command, Fault::ChoiceFails},
    {"Report", Front::Report, Fault::None},
    {"ReportWrongPassword", Front::Report, Fault::WrongPassword},
};

// The constructor prepares a database and a recording pg_dump, leftBehind sends the case through
// its front end and collects each text with the place it was found, and the test searches them
// all.
class PasswordLeak : public OnEachEngineWith<RunFixture, Case> {
protected:
    PasswordLeak()
    {
        // Written under kSecret in every case, so the direct change below needs that password too.
        db_ = writeSample(tmp.path() / "secret", {}, kSecret);
        if (testCase().fault == Fault::ChoiceFails)
            executeDirect(db_, "DROP TABLE \"Letters\"", kSecret);
        password_.password = testCase().fault == Fault::WrongPassword ? kWrongSecret : kSecret;
        // A pg_dump that notes the command line and environment it was started with, as /proc
        // shows them while it runs, then becomes the real one. The file engine starts no child.
        fs::create_directories(tools_);
        // The arguments and variables in /proc are separated by null bytes, which tr turns into
        // line breaks: "/bin/sh", then the script's path ending in "/pg_dump", each on its own
        // line. The test looks for that ending. Appending keeps both notes and any further start,
        // and exec passes on the same arguments and environment.
        std::ofstream(tools_ / "pg_dump") << "#!/bin/sh\n"
                                             "tr '\\0' '\\n' < /proc/$$/cmdline >> '"
                                          << record_.string() << "'\ntr '\\0' '\\n' < /proc/$$/environ >> '"
                                          << record_.string() << "'\nexec " << kRealTools << "/pg_dump \"$@\"\n";
        // A file made by a stream is not executable. The stream was a temporary, so the script is
        // already closed and whole.
        fs::permissions(tools_ / "pg_dump", fs::perms::owner_all);
        // The variable points at this folder instead of the real one, so pg_restore has to be
        // found here as well. It is not recorded.
        fs::create_symlink(fs::path(kRealTools) / "pg_restore", tools_ / "pg_restore");
    }

    // Every text the run or report left where someone or something else can read it.
    std::vector<std::pair<std::string, std::string>> leftBehind()
    {
        // Has to outlive the front end's run, during which pg_dump is looked up.
        const ToolFolder bindir(tools_);
        std::vector<std::pair<std::string, std::string>> texts;
        if (testCase().front == Front::Window)
            throughTheWindow(texts);
        else if (testCase().front == Front::Command)
            throughTheCommand(texts);
        else
            throughTheReport(texts);
        texts.emplace_back("the audit file", bytesOf(db_.parent_path() / "Import.Aud"));
        texts.emplace_back("pg_dump's command line and environment", bytesOf(record_));
        // The journal keeps summaries, so the line is built here with the program's own function
        // and a made-up user. A report adds none.
        for (const run::RunSummary& run : journal_.runs)
            texts.emplace_back("the journal line", run::journalLine(run, "tester(1000)"));
        return texts;
    }

    // Goes through all the clicks even when the choice has failed, so the boxes of a run without a
    // usable database are searched too.
    void throughTheWindow(std::vector<std::pair<std::string, std::string>>& texts)
    {
        ScriptedDialogs dialogs;
        frmPurgewell frm(dialogs, password_, clock, testLocale());
        frm.purge().setJournal(journal_);
        frm.start();
        dialogs.fileChoices.push_back(db_.string());
        frm.findChild<QPushButton*>("cmdFindSourceDBFile")->click();
        frm.findChild<QComboBox*>("cmboAccountSource")->setEditText("ACME");
        frm.findChild<QCheckBox*>("chkFlag")->setChecked(false);
        frm.findChild<QPushButton*>("cmdImport")->click();
        frm.close();
        for (const std::string& text : dialogs.shownTexts())
            texts.emplace_back("a message box", text);
        EXPECT_FALSE(dialogs.shown.empty());
    }

    void throughTheCommand(std::vector<std::pair<std::string, std::string>>& texts)
    {
        // The exit status is dropped on purpose: the password must stay hidden whether the run
        // succeeds or fails.
        TerminalSession t(clock, password_, journal_);
        (void)executeRun({db_.string(), "ACME", true, true, true}, t.purge, t.terminal, t.out.get());
        texts.emplace_back("purgewell-run's summary", t.output());
        texts.emplace_back("purgewell-run's messages", t.messages());
        EXPECT_NE(texts.back().second, "");
    }

    // Starts the report as a separate process, once as plain text and once as JSON, since each
    // form writes its own output.
    void throughTheReport(std::vector<std::pair<std::string, std::string>>& texts)
    {
        for (const QStringList& options : {QStringList{}, QStringList{"--json"}}) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("DBUS_SESSION_BUS_ADDRESS", kNoBus);
            // Set in the child's copy of the environment alone, so the test process never carries
            // the password there.
            environment.insert("PURGEWELL_DB_PASSWORD", QString::fromStdString(*password_.password));
            QProcess command;
            command.setProcessEnvironment(environment);
            command.start(QStringLiteral(PURGEWELL_REPORT_COMMAND),
                          options + QStringList{QString::fromStdString(db_.string()), "ACME"});
            // Waits without a time limit. A failure leaves only this function, and leftBehind
            // still collects the rest.
            ASSERT_TRUE(command.waitForFinished(-1));
            const std::string out = command.readAllStandardOutput().toStdString();
            const std::string err = command.readAllStandardError().toStdString();
            // Joined because one of the two streams may rightly be empty, but not both.
            EXPECT_NE(out + err, "");
            texts.emplace_back("purgewell-report's output " + options.join(" ").toStdString(), out);
            texts.emplace_back("purgewell-report's messages " + options.join(" ").toStdString(), err);
        }
    }

    fs::path db_;
    // Initialised before the constructor's body, which writes into the folder and puts the
    // record's path into the script.
    fs::path tools_ = tmp.path() / "tools";
    fs::path record_ = tmp.path() / "pg_dump.started";
    FixedPassword password_;
    KeptJournal journal_;
};

TEST_P(PasswordLeak, NeverReachesWhatOthersRead)
{
    const auto texts = leftBehind();
    for (const auto& [where, text] : texts) {
        // Both passwords are searched for in every case, whichever one was given.
        EXPECT_EQ(text.find(kSecret), std::string::npos) << where << ":\n" << text;
        EXPECT_EQ(text.find(kWrongSecret), std::string::npos) << where << ":\n" << text;
    }
    // Each place was written, so that its check means something.
    const bool ran = testCase().front != Front::Report && testCase().fault != Fault::WrongPassword;
    // purgewell-run refuses a wrong password before the run; the window runs and fails at once.
    const bool journaled = testCase().front == Front::Window ||
                           (testCase().front == Front::Command && testCase().fault != Fault::WrongPassword);
    // A wrong password gives one journal entry through the window and none through the command. A
    // report never has one.
    EXPECT_EQ(journal_.runs.size(), journaled ? 1U : 0U);
    if (ran) {
        EXPECT_NE(bytesOf(db_.parent_path() / "Import.Aud"), "");
    }
    // The backup starts pg_dump once the password has opened the database.
    const bool dumped = engine() == Engine::Server && ran;
    // Checked both ways: the record must show a start where a backup was due on the server, and
    // none for the file engine, a report or a wrong password.
    EXPECT_EQ(bytesOf(record_).find("/pg_dump\n") != std::string::npos, dumped) << bytesOf(record_);
}

INSTANTIATE_TEST_SUITE_P(Paths, PasswordLeak, ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kCases)),
                         engineCaseTestName<Case>);

} // namespace
