// purgewell-run as a script runs it: exit statuses, refusals before the backup, the check, one-line messages.
#include "tests/support/file_tree.h"
#include "tests/support/no_bus.h"
#include "tests/support/run_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <sys/stat.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a built command with no terminal on standard input; bounded, so a hang is a failure.
Outcome runProgram(const char* program, const QStringList& arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PURGEWELL_DB_PASSWORD", kTestPassword);
    environment.insert("DBUS_SESSION_BUS_ADDRESS", kNoBus);
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.remove("QT_QPA_PLATFORM");
    QProcess command;
    command.setProcessEnvironment(environment);
    command.setStandardInputFile(QProcess::nullDevice());
    command.start(QString::fromUtf8(program), arguments);
    Outcome o;
    if (!command.waitForFinished(60000) || command.exitStatus() != QProcess::NormalExit) {
        command.kill();
        command.waitForFinished(-1);
        ADD_FAILURE() << program << " did not end by itself";
        return o;
    }
    o.exitCode = command.exitCode();
    o.out = command.readAllStandardOutput().toStdString();
    o.err = command.readAllStandardError().toStdString();
    return o;
}

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

class RunCommand : public RunFixture {};

TEST_F(RunCommand, EachWayARunEndsHasItsExitStatus)
{
    TempFolder other;
    const fs::path noTable = writeSample(other.path(), {.withFiles = false});
    executeDirect(noTable, "DROP TABLE cFrom");
    // A second account row: the account pass takes the first only, so the check finds one left.
    executeDirect(dbFile(), "INSERT INTO ccaccnts (account, opstatus) VALUES ('ZETA', ' ')");
    const fs::path fifo = tmp.path() / "fifo.mdb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, tmp.path() / "to-fifo.mdb");

    struct Case {
        const char* name;
        QStringList arguments;
        int exitCode;
        std::string err;  // whole, or its start up to "..."
        bool backedUp;    // a new numbered backup beside the database
    };
    const Case cases[] = {
        {"no terminal and no --yes", {q(dbFile()), "ACME"}, 2,
         "purgewell-run: refused: there is no terminal to ask on, and --yes was not given; nothing was done\n", false},
        {"an unknown option", {"--flag", q(dbFile()), "ACME"}, 2,
         "purgewell-run: Unknown option 'flag'. (see purgewell-run --help)\n", false},
        {"no account", {"--yes", q(dbFile())}, 2,
         "purgewell-run: DATABASE and ACCOUNT are both needed (see purgewell-run --help)\n", false},
        {"a FIFO", {"--yes", q(fifo), "ACME"}, 1,
         "purgewell-run: The database " + fifo.string() + " is a FIFO, not a database file\n", false},
        {"a link to a FIFO", {"--yes", q(tmp.path() / "to-fifo.mdb"), "ACME"}, 1,
         "purgewell-run: The database " + (tmp.path() / "to-fifo.mdb").string() + " is a FIFO, not a database file\n",
         false},
        {"a folder", {"--yes", q(tmp.path()), "ACME"}, 1,
         "purgewell-run: The database " + tmp.path().string() + " is a folder, not a database file\n", false},
        {"a pass fails", {"--yes", q(noTable), "ACME"}, 1,
         "purgewell-run: Error during MasterFileRecord cFrom. Import Cancelled\n", false},
        {"the check finds a row left", {"--yes", q(dbFile()), "ZETA"}, 3,
         "purgewell-run: Account Deletion Completed\npurgewell-run: After the run, 1 row...", true},
        {"completed, nothing left", {"--yes", "--delete", q(dbFile()), "ACME"}, 0,
         "purgewell-run: Account Deletion Completed\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = fileTree(tmp.path());
        const Outcome o = runProgram(PURGEWELL_RUN_COMMAND, c.arguments);
        EXPECT_EQ(o.exitCode, c.exitCode);
        EXPECT_EQ(o.out, "");
        if (c.err.ends_with("..."))
            EXPECT_EQ(o.err.substr(0, c.err.size() - 3), c.err.substr(0, c.err.size() - 3)) << o.err;
        else
            EXPECT_EQ(o.err, c.err);
        const std::set<std::string> after = fileTree(tmp.path());
        std::size_t backups = 0;
        for (const std::string& f : after)
            backups += before.count(f) == 0 && f.starts_with(dbFile().filename().string() + ".") ? 1 : 0;
        EXPECT_EQ(backups, c.backedUp ? 1U : 0U);
    }
    // The failed pass's entries are in the audit file, as in the window; the run's own comes last.
    const std::string audit = fileBytes(other.path() / "Import.Aud");
    EXPECT_NE(audit.find("Error Occured: no such table: cFrom"), std::string::npos) << audit;
    const auto last = audit.rfind("Error during MasterFileRecord cFrom");
    ASSERT_NE(last, std::string::npos) << audit;
    EXPECT_EQ(audit.find("\r\n\r\n", last) + 4, audit.size()) << audit;
}

TEST_F(RunCommand, TheSummaryNamesTheBackupTheRowsAndWhatTheCheckFound)
{
    const Outcome o = runProgram(PURGEWELL_RUN_COMMAND, {"--yes", "--json", "--delete", "--", q(dbFile()), "acme"});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    const QJsonObject s = QJsonDocument::fromJson(QByteArray::fromStdString(o.out)).object();
    EXPECT_EQ(s["format"].toInt(), 1);
    EXPECT_EQ(s["backup"].toString().toStdString(), dbFile().string() + ".001");
    EXPECT_TRUE(fs::exists(dbFile().string() + ".001"));
    EXPECT_EQ(s["mode"].toString(), "delete");
    EXPECT_EQ(s["outcome"].toString(), "completed");
    EXPECT_EQ(s["rows"].toInt(), 39);
    EXPECT_EQ(s["filesRemoved"].toInt(), 6);
    EXPECT_TRUE(s["check"].toObject()["nothingLeft"].toBool());
}

TEST(Commands, AnswerHelpAndVersionOnStandardOutputWithoutADisplaySayingWhereThePasswordComesFrom)
{
    for (const char* program : {PURGEWELL_WINDOW_COMMAND, PURGEWELL_REPORT_COMMAND, PURGEWELL_RUN_COMMAND}) {
        const std::string name = fs::path(program).filename().string();
        for (const char* option : {"--help", "--version"}) {
            SCOPED_TRACE(name + " " + option);
            const Outcome o = runProgram(program, {option});
            EXPECT_EQ(o.exitCode, 0);
            EXPECT_EQ(o.err, "");
            EXPECT_NE(o.out.find(name), std::string::npos) << o.out;
        }
        // Each says where the password comes from, on either engine.
        const Outcome help = runProgram(program, {"--help"});
        for (const char* said :
             {"PURGEWELL_DB_PASSWORD", "credential store", "An encrypted database file\nneeds it",
              "PGPASSFILE, else ~/.pgpass", "PGSERVICE names", "never the host, host address or port",
              "the connection file's own settings come first"})
            EXPECT_NE(help.out.find(said), std::string::npos) << said;
        const Outcome v = runProgram(program, {"--version"});
        EXPECT_EQ(v.out, name + " (Purgewell) " + PURGEWELL_VERSION + "\n");
    }
}

} // namespace
