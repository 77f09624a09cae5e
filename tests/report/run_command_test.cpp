// purgewell-run as a script runs it: exit statuses, refusals before the backup, the check, one-line messages.
#include "tests/support/file_tree.h"
#include "tests/support/no_bus.h"
#include "tests/support/run_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <system_error>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Far longer than any run of the sample takes: only a hang reaches it.
constexpr int kSafetyBoundMs = 60000;

// A built command started with the password (or none), no terminal on standard input and no display.
void startProgram(QProcess& command, const char* program, const QStringList& arguments, bool withPassword = true)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (withPassword)
        environment.insert("PURGEWELL_DB_PASSWORD", kTestPassword);
    else
        environment.remove("PURGEWELL_DB_PASSWORD");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", kNoBus);
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.remove("QT_QPA_PLATFORM");
    command.setProcessEnvironment(environment);
    command.setStandardInputFile(QProcess::nullDevice());
    command.start(QString::fromUtf8(program), arguments);
}

// Runs a built command to its end; bounded, so a hang is a failure. `output`: a file standard
// output goes to in place of the pipe read here.
Outcome runProgram(const char* program, const QStringList& arguments, bool withPassword = true,
                   const QString& output = {})
{
    QProcess command;
    if (!output.isEmpty())
        command.setStandardOutputFile(output);
    startProgram(command, program, arguments, withPassword);
    Outcome o;
    if (!command.waitForFinished(kSafetyBoundMs) || command.exitStatus() != QProcess::NormalExit) {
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

// Every way a run ends: its exit status, one line on standard error however many messages the
// window would have shown, and with --json one summary object whose message is that line.
TEST_F(RunCommand, EachWayARunEndsHasItsExitStatusOneLineAndOneSummary)
{
    TempFolder other;
    const fs::path noTable = writeSample(other.path(), {.withFiles = false});
    executeDirect(noTable, "DROP TABLE cFrom");
    // A second account row: the account pass takes the first only, so the check finds one left.
    executeDirect(dbFile(), "INSERT INTO ccaccnts (account, opstatus) VALUES ('ZETA', ' ')");
    const fs::path fifo = tmp.path() / "fifo.mdb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, tmp.path() / "to-fifo.mdb");
    // A folder where the audit file goes: the run opens no audit file, and says why in its line.
    TempFolder blocked;
    const fs::path noAudit = writeSample(blocked.path(), {.withFiles = false});
    fs::create_directory(blocked.path() / "Import.Aud");
    const fs::path notADatabase = tmp.path() / "notes.mdb";
    std::ofstream(notADatabase) << "not a database at all, but long enough to be read as one's first page\n";

    struct Case {
        const char* name;
        QStringList arguments;  // --json comes first
        int exitCode;
        std::string err;      // whole, or its start up to "..."
        const char* outcome;  // of the summary; none for a wrong command line
        bool backedUp;        // a new numbered backup beside the database
        bool withPassword = true;
        bool outputFull = false;  // standard output is /dev/full
    };
    const std::string aud = (blocked.path() / "Import.Aud").string();
    const Case cases[] = {
        {"no terminal and no --yes", {q(dbFile()), "ACME"}, 2,
         "purgewell-run: refused: there is no terminal to ask on, and --yes was not given; nothing was done\n",
         "refused", false},
        {"an unknown option", {"--flag", q(dbFile()), "ACME"}, 2,
         "purgewell-run: Unknown option 'flag'. (see purgewell-run --help)\n", nullptr, false},
        {"no account", {"--yes", q(dbFile())}, 2,
         "purgewell-run: DATABASE and ACCOUNT are both needed (see purgewell-run --help)\n", nullptr, false},
        // Refused before the backup, which a run refusing it would have made for nothing.
        {"an account with a blank at its start", {"--yes", q(dbFile()), " ACME"}, 2,
         "purgewell-run: refused, nothing was done: The account \" ACME\""
         " begins or ends with a blank, which not every column type reads alike (a character column takes"
         " blanks at its end as padding); give the account without them.\n", "refused", false},
        {"a FIFO", {"--yes", q(fifo), "ACME"}, 1,
         "purgewell-run: The database " + fifo.string() + " is a FIFO, not a database file\n", "notOpened", false},
        {"a link to a FIFO", {"--yes", q(tmp.path() / "to-fifo.mdb"), "ACME"}, 1,
         "purgewell-run: The database " + (tmp.path() / "to-fifo.mdb").string() + " is a FIFO, not a database file\n",
         "notOpened", false},
        {"a folder", {"--yes", q(tmp.path()), "ACME"}, 1,
         "purgewell-run: The database " + tmp.path().string() + " is a folder, not a database file\n", "notOpened",
         false},
        {"no password", {"--yes", q(dbFile()), "ACME"}, 1,
         "purgewell-run: The database " + dbFile().string() + " was not backed up and not opened: ...", "notOpened",
         false, false},
        {"not a database", {"--yes", q(notADatabase), "ACME"}, 1,
         "purgewell-run: The database " + notADatabase.string() + " ...", "notOpened", false},
        {"a pass fails", {"--yes", q(noTable), "ACME"}, 1,
         "purgewell-run: Error during MasterFileRecord cFrom. Import Cancelled\n", "failed", false},
        {"no audit file", {"--yes", q(noAudit), "ACME"}, 1,
         "purgewell-run: unable to Open Audit Box. Import Cancelled. The audit file " + aud
             + " could not be opened: ...", "auditNotOpened", false},
        {"the check finds a row left", {"--yes", q(dbFile()), "ZETA"}, 3,
         "purgewell-run: Account Deletion Completed. After the run, 1 row...", "completed", true},
        // Every pass ran over nothing: not an erasure, and the report's status for it.
        {"nothing found", {"--yes", "--delete", q(dbFile()), "NOBODY"}, 4,
         "purgewell-run: Account Deletion Completed. Nothing of the account was found: no row in any of the twenty"
         " tables and no file. Check that the account was given as it is stored.\n", "notFound", true},
        {"completed, nothing left", {"--yes", "--delete", q(dbFile()), "ACME"}, 0,
         "purgewell-run: Account Deletion Completed\n", "completed", true},
        {"the summary cannot be written", {"--yes", q(dbFile()), "BETA"}, 1,
         "purgewell-run: Account Deletion Completed. Nothing of the account was found: no row in any of the twenty"
         " tables and no file. Check that the account was given as it is stored. the summary could not be written\n",
         nullptr, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = fileTree(tmp.path());
        const Outcome o = runProgram(PURGEWELL_RUN_COMMAND, QStringList{"--json"} + c.arguments, c.withPassword,
                                     c.outputFull ? "/dev/full" : QString());
        EXPECT_EQ(o.exitCode, c.exitCode);
        if (c.err.ends_with("..."))
            EXPECT_EQ(o.err.substr(0, c.err.size() - 3), c.err.substr(0, c.err.size() - 3)) << o.err;
        else
            EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        if (c.outcome) {
            QJsonParseError error{};
            const QJsonObject s = QJsonDocument::fromJson(QByteArray::fromStdString(o.out), &error).object();
            ASSERT_EQ(error.error, QJsonParseError::NoError) << o.out;
            EXPECT_EQ(s["outcome"].toString().toStdString(), c.outcome);
            EXPECT_EQ("purgewell-run: " + s["message"].toString().toStdString() + "\n", o.err);
            EXPECT_EQ(s["account"].toString(), c.arguments.back());
            EXPECT_EQ(s["tables"].toArray().size(), 20);
            // Only a database opened has its backup: one refused or not opened has none.
            const bool opened = c.outcome != std::string("refused") && c.outcome != std::string("notOpened");
            EXPECT_EQ(s["backup"].toString().isEmpty(), !opened) << o.out;
        } else {
            EXPECT_EQ(o.out, "");
        }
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

// A dry run is the report: the same output, the same status, its lines under the run's name, and
// nothing made or changed (no backup, no audit file, no row).
TEST_F(RunCommand, ADryRunPrintsTheReportAndExitsAsItDoesWithoutTouchingAnything)
{
    struct Case {
        const char* name;
        QStringList arguments;  // of both commands
        int exitCode;
    };
    const Case cases[] = {
        {"found", {q(dbFile()), "acme"}, 0},
        {"found, as JSON", {"--json", q(dbFile()), "ACME"}, 0},
        {"nothing found", {q(dbFile()), "NOBODY"}, 4},
        {"nothing found, as JSON", {"--json", q(dbFile()), "NOBODY"}, 4},
        {"an account refused", {q(dbFile()), "ACME "}, 2},
        {"no database there", {q(tmp.path() / "absent.mdb"), "ACME"}, 1},
    };
    const auto rowsBefore = snapshot();
    const std::set<std::string> filesBefore = fileTree(tmp.path());
    for (const Case& c : cases) {
        for (const QStringList& runOptions : {QStringList{"--dry-run"}, QStringList{"--dry-run", "--delete", "--yes"}}) {
            SCOPED_TRACE(std::string(c.name) + " " + runOptions.join(' ').toStdString());
            const Outcome report = runProgram(PURGEWELL_REPORT_COMMAND, c.arguments);
            const Outcome dry = runProgram(PURGEWELL_RUN_COMMAND, runOptions + c.arguments);
            EXPECT_EQ(report.exitCode, c.exitCode) << report.err;
            EXPECT_EQ(dry.exitCode, report.exitCode) << dry.err;
            EXPECT_EQ(dry.out, report.out);
            std::string err = report.err;
            if (err.starts_with("purgewell-report: "))
                err.replace(0, std::string("purgewell-report").size(), "purgewell-run");
            EXPECT_EQ(dry.err, err);
        }
    }
    EXPECT_TRUE(snapshot() == rowsBefore) << "rows changed";
    EXPECT_EQ(fileTree(tmp.path()), filesBefore);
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

// PURGEWELL_PG_DUMP_BINDIR set while this lives.
class ToolFolder {
public:
    explicit ToolFolder(const fs::path& folder) { ::setenv("PURGEWELL_PG_DUMP_BINDIR", folder.c_str(), 1); }
    ~ToolFolder() { ::unsetenv("PURGEWELL_PG_DUMP_BINDIR"); }
    ToolFolder(const ToolFolder&) = delete;
    ToolFolder& operator=(const ToolFolder&) = delete;
};

// Readable once the process has ended, whoever its parent is by then.
db::FileDescriptor endOf(pid_t pid)
{
    // Through syscall: this glibc's <sys/pidfd.h> declares it without C linkage.
    db::FileDescriptor fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd.get() < 0)
        throw std::system_error(errno, std::system_category(), "pidfd_open");
    return fd;
}

// Waits for `fd` to be readable, at most the safety bound; false when the bound passed first.
bool readable(const db::FileDescriptor& fd)
{
    pollfd watched{fd.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, kSafetyBoundMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

class RunCommandOnServer : public RunFixture {
protected:
    RunCommandOnServer() : RunFixture(Engine::Server) {}
};

TEST_F(RunCommandOnServer, ASignalDuringTheBackupEndsPgDumpByItsPidAndSoDoesAKillOfTheRun)
{
    // A pg_dump that starts its output, says its pid once it has, and then never ends.
    const TempFolder tools;
    const fs::path told = tools.path() / "started";
    ASSERT_EQ(::mkfifo(told.c_str(), 0600), 0);
    std::ofstream(tools.path() / "pg_dump") << "#!/bin/sh\n"
                                               "if [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) 15.3'; exit 0; fi\n"
                                               "printf 'PGDMP partial'\n"
                                               "echo $$ >'" << told.string() << "'\n"
                                               "exec sleep infinity\n";
    fs::permissions(tools.path() / "pg_dump", fs::perms::owner_all);
    fs::create_symlink("/usr/lib/postgresql/15/bin/pg_restore", tools.path() / "pg_restore");
    const ToolFolder bindir(tools.path());

    struct Case {
        const char* name;
        int signal;
        bool endsByItself;  // exit status 1 and one line, nothing left behind
    };
    const Case cases[] = {{"SIGTERM", SIGTERM, true}, {"SIGINT", SIGINT, true}, {"kill -9", SIGKILL, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = fileTree(dataFolder);
        // Open before the dump writes to it: it then never waits for a reader.
        const db::FileDescriptor tellings(::open(told.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(tellings.get(), 0);
        QProcess run;
        startProgram(run, PURGEWELL_RUN_COMMAND, {"--yes", q(dbFile()), "ACME"});
        ASSERT_TRUE(run.waitForStarted(kSafetyBoundMs));

        ASSERT_TRUE(readable(tellings)) << "pg_dump did not start";
        std::array<char, 32> pidText{};
        ASSERT_GT(::read(tellings.get(), pidText.data(), pidText.size() - 1), 0);
        const pid_t dump = std::stoi(pidText.data());
        const db::FileDescriptor dumpEnded = endOf(dump);
        // The dump's partial file, made before pg_dump started.
        std::size_t partial = 0;
        for (const std::string& f : fileTree(dataFolder))
            partial += f.starts_with(dbFile().filename().string() + ".purgewell-") ? 1 : 0;
        EXPECT_EQ(partial, 1U);

        ASSERT_EQ(::kill(static_cast<pid_t>(run.processId()), c.signal), 0);
        const bool runEnded = run.waitForFinished(kSafetyBoundMs);
        if (!readable(dumpEnded)) {
            ADD_FAILURE() << "pg_dump outlived purgewell-run";
            ::kill(dump, SIGKILL);
        }
        ASSERT_TRUE(runEnded) << "purgewell-run did not end";
        if (!c.endsByItself) {
            // Nothing of the run could remove its partial file: that one stays.
            EXPECT_EQ(run.exitStatus(), QProcess::CrashExit);
            continue;
        }
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), 1);
        EXPECT_EQ(run.readAllStandardOutput().toStdString(), "");
        EXPECT_EQ(run.readAllStandardError().toStdString(),
                  "purgewell-run: The backup of " + dbFile().string() + " was cancelled, so the database was not opened.\n");
        EXPECT_EQ(fileTree(dataFolder), before);
    }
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

// The window's program takes no operand and only Qt's own options beside its own: anything else
// ends with one line and status 2 before a window or a display is needed, whether there is one
// (here Qt's offscreen platform) or not.
TEST(Commands, TheWindowsProgramRefusesAWrongCommandLineInOneLineWithOrWithoutADisplay)
{
    struct Case {
        QStringList arguments;
        std::string err;
    };
    const std::string see = " (see purgewell --help)\n";
    const Case cases[] = {
        {{"--bogus"}, "purgewell: Unknown option 'bogus'." + see},
        {{"-bogus"}, "purgewell: Unknown option 'bogus'." + see},
        {{"extra"}, "purgewell: takes no operand, but was given extra" + see},
        {{"--platform"}, "purgewell: Missing value after '--platform'." + see},
    };
    for (const bool display : {false, true}) {
        for (const Case& c : cases) {
            QStringList arguments = c.arguments;
            if (display)
                arguments = QStringList{"-platform", "offscreen"} + arguments;
            SCOPED_TRACE(arguments.join(' ').toStdString());
            const Outcome o = runProgram(PURGEWELL_WINDOW_COMMAND, arguments);
            EXPECT_EQ(o.exitCode, 2);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, c.err);
        }
    }
}

} // namespace

namespace {

// Every run keeps the run before it: the last audit file gets the lowest free number beside the
// new one, a number already taken is never written, and with no number left the run stops before
// it changes anything.
TEST_F(RunCommand, EachRunKeepsTheLastAuditFileUnderTheNextFreeNumber)
{
    const fs::path kept = auditFile().string() + ".";
    const auto runOnce = [&](const char* account) {
        return runProgram(PURGEWELL_RUN_COMMAND, {"--yes", q(dbFile()), account});
    };
    ASSERT_EQ(runOnce("ACME").exitCode, 0);
    const std::string first = audit();
    ASSERT_FALSE(fs::exists(kept.string() + "001")) << "nothing to keep before the first run";
    // Somebody's own file under the next number stays as it is.
    std::ofstream(kept.string() + "002") << "not ours";
    ASSERT_EQ(runOnce("ZETA").exitCode, 0);
    const std::string second = audit();
    EXPECT_EQ(fileBytes(kept.string() + "001"), first);
    ASSERT_EQ(runOnce("ACME").exitCode, 0);
    EXPECT_EQ(fileBytes(kept.string() + "001"), first);
    EXPECT_EQ(fileBytes(kept.string() + "002"), "not ours");
    EXPECT_EQ(fileBytes(kept.string() + "003"), second);
    EXPECT_FALSE(fs::exists(kept.string() + "004"));

    // Every number taken: the run stops at its audit file, the last one still where it was.
    for (int n = 0; n < 1000; ++n) {
        char name[8];
        std::snprintf(name, sizeof name, "%03d", n);
        if (!fs::exists(kept.string() + name))
            std::ofstream(kept.string() + name) << "";
    }
    const std::string last = audit();
    const auto rowsBefore = snapshot();
    const Outcome o = runProgram(PURGEWELL_RUN_COMMAND, {"--yes", "--json", "--delete", q(dbFile()), "BRISTOL"});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.err, "purgewell-run: unable to Open Audit Box. Import Cancelled. The audit file " + auditFile().string()
                         + " could not be opened: the last run's file there could not be kept under a number: all 1000"
                           " numbered names beside it (.001 to .999 and .000) are taken; move older ones elsewhere\n");
    EXPECT_NE(o.out.find("\"outcome\": \"auditNotOpened\""), std::string::npos) << o.out;
    EXPECT_EQ(audit(), last);
    EXPECT_TRUE(snapshot() == rowsBefore) << "no row changed";
}

} // namespace
