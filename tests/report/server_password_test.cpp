// The report and the run on a server without a password of their own: libpq's password file and services.
#include "db/postgres/service_file.h"
#include "tests/support/backup_check.h"
#include "tests/support/file_tree.h"
#include "tests/support/no_bus.h"
#include "tests/support/run_fixture.h"

#include <QProcess>

#include <fstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs the built report and run commands as child processes against a server database and checks
// where each gets its password. The fixture reads the connection's parts once. Each case then
// combines them into a connection file, a password file and a service file, which runProgram
// writes out before it starts the child in a stripped environment. What comes back is an exit code
// and the error stream, compared with either a clean success or a single line of refusal. A last
// test points the same library files at an encrypted database file, where they must not help.
struct Outcome {
    // Stays -1 when the program did not end by itself, so it matches neither the 0 nor the 1 that
    // the tests expect.
    int exitCode = -1;
    std::string err;
};

// What a case puts where the library looks, beside the connection file.
struct LibraryFiles {
    // Rewritten for every call, so a setting that a case leaves out here is really absent from the
    // connection file.
    std::string connectionFile{};  // its settings, under the section [complaints]
    std::string passFile{};        // the password file's lines; none named when empty
    std::string serviceFile{};     // the service file's sections; none named when empty
    std::string service{};         // PGSERVICE; unset when empty
    bool ownPassword = false;      // PURGEWELL_DB_PASSWORD set to the right one
};

class ServerPassword : public RunFixture {
protected:
    ServerPassword() : RunFixture(Engine::Server)
    {
        // Read here because runProgram truncates this same file. The parts kept below are what the
        // cases build their own settings from.
        const db::postgres::ServiceFile made = db::postgres::readServiceFile(dbFile().string());
        host = made.value("host");
        port = made.value("port");
        dbname = made.value("dbname");
        user = made.value("user");
    }

    // Runs a built command with nothing of the user's own in its way: no credential store, a home
    // of its own, and no variable of the client library but those the case sets.
    Outcome runProgram(const char* program, const QStringList& arguments, const LibraryFiles& s)
    {
        // Writes a file into the private home and returns its path for an environment variable.
        // The permissions matter: libpq ignores a password file that group or others can access.
        // The temporary stream closes at the end of its statement, so the content is on disk
        // before the child starts.
        const auto written = [&](const char* name, const std::string& content) {
            const fs::path path = home.path() / name;
            std::ofstream(path, std::ios::trunc) << content;
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
            return QString::fromStdString(path.string());
        };
        std::ofstream(dbFile(), std::ios::trunc) << "[complaints]\n" << s.connectionFile;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // keys() returns a separate list, so removing entries inside the loop does not disturb the
        // iteration.
        for (const QString& name : environment.keys()) {
            if (name.startsWith("PG"))
                environment.remove(name);
        }
        // The prefix loop does not catch this one, since it starts with PU and not PG.
        environment.remove("PURGEWELL_DB_PASSWORD");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", kNoBus);
        environment.insert("HOME", QString::fromStdString(home.path().string()));
        // libpq looks for a system-wide pg_service.conf in this folder, so pointing it at the
        // private home keeps the machine's own services out. It has to be set after the loop,
        // which would remove it again.
        environment.insert("PGSYSCONFDIR", QString::fromStdString(home.path().string()));
        if (s.ownPassword)
            environment.insert("PURGEWELL_DB_PASSWORD", kTestPassword);
        // The home outlives a single call, so a file from an earlier case may still lie there. It
        // has no effect unless its variable is set, because pgpass and services.conf are not the
        // names libpq looks for by default.
        if (!s.passFile.empty())
            environment.insert("PGPASSFILE", written("pgpass", s.passFile));
        if (!s.serviceFile.empty())
            environment.insert("PGSERVICEFILE", written("services.conf", s.serviceFile));
        if (!s.service.empty())
            environment.insert("PGSERVICE", QString::fromStdString(s.service));
        QProcess command;
        command.setProcessEnvironment(environment);
        // A program that tried to ask for a password would read end of file at once instead of
        // waiting for input.
        command.setStandardInputFile(QProcess::nullDevice());
        command.setStandardOutputFile(QProcess::nullDevice());
        command.start(QString::fromUtf8(program), arguments);
        Outcome o;
        // A start that fails, a run longer than 60 seconds and a crash all end here. The failure
        // is recorded without stopping the test, and the caller gets the default Outcome.
        if (!command.waitForFinished(60000) || command.exitStatus() != QProcess::NormalExit) {
            command.kill();
            command.waitForFinished(-1);
            ADD_FAILURE() << program << " did not end by itself";
            return o;
        }
        o.exitCode = command.exitCode();
        o.err = command.readAllStandardError().toStdString();
        return o;
    }

    std::string where() const { return "host=" + host + "\nport=" + port + "\n"; }
    std::string whose() const { return "dbname=" + dbname + "\nuser=" + user + "\n"; }
    std::string passLine(const std::string& password) const
    {
        // Follows the password file's order of host, port, database, user and password. The two
        // stars match any host and port, so only database and user decide whether the line
        // applies. Nothing is escaped, so the values must hold no colon or backslash.
        return "*:*:" + dbname + ":" + user + ":" + password + "\n";
    }

    // One folder per test, shared by all of its runProgram calls.
    TempFolder home;
    std::string host, port, dbname, user;
};

TEST_F(ServerPassword, TheLibrarysOwnFilesServeTheReportAndTheRunWhenNoPasswordOfTheirsIsSet)
{
    struct Case {
        const char* what;
        LibraryFiles setup;
        std::string message;  // empty: made; else a part of the one line that says why not
    };
    // Part of the connection file in every case, so the service that says sslmode=require also
    // shows which of the two settings wins.
    const std::string sslOff = "sslmode=disable\n";
    const std::string full = where() + whose() + sslOff;
    const std::string right = passLine(kTestPassword);
    // The first four cases must succeed and the last four must be refused. Where precedence is
    // tested, the losing source holds values that could not work, such as Wrong12 or the user
    // nobody, so success proves which source was used.
    const Case cases[] = {
        {"the password in the password file", {.connectionFile = full, .passFile = right}, ""},
        {"the user and the password from the service PGSERVICE names",
         {.connectionFile = where() + "dbname=" + dbname + "\n" + sslOff,
          .serviceFile = "[mine]\nuser=" + user + "\npassword=" + kTestPassword + "\n",
          .service = "mine"},
         ""},
        {"the connection file's own settings before the service's",
         {.connectionFile = full,
          .serviceFile = "[mine]\ndbname=nowhere\nuser=nobody\nsslmode=require\npassword=" + std::string(kTestPassword)
                         + "\n",
          .service = "mine"},
         ""},
        {"the program's own password before the service's and the password file's",
         {.connectionFile = full, .passFile = passLine("Wrong12"), .serviceFile = "[mine]\npassword=Wrong12\n",
          .service = "mine", .ownPassword = true},
         ""},
        {"a service that would name the server",
         {.connectionFile = "port=" + port + "\n" + whose() + sslOff, .passFile = right,
          .serviceFile = "[mine]\nhost=" + host + "\n", .service = "mine"},
         "The connection file " + dbFile().string() + " leaves \"host\" out, and the service \"mine\" that PGSERVICE"
             " names sets it (host=" + host + "): a connection file names its server itself, so set host in it, or"
             " unset PGSERVICE"},
        {"a service PGSERVICE names that is not there",
         {.connectionFile = full, .passFile = right, .serviceFile = "[other]\nsslmode=disable\n", .service = "mine"},
         "definition of service \"mine\" not found"},
        {"a wrong password in the password file", {.connectionFile = full, .passFile = passLine("Wrong12")},
         "password authentication failed for user \"" + user + "\""},
        {"no password anywhere",
         {.connectionFile = full, .passFile = "elsewhere:1:other:" + user + ":" + kTestPassword + "\n"},
         "fe_sendauth: no password supplied (the server asks for a password, and neither libpq's password file,"
         " PGPASSFILE else ~/.pgpass, nor a service PGSERVICE names holds one for this server, database and user);"
         " no database password could be read from the credential store ("},
    };
    const std::string db = dbFile().string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome report = runProgram(PURGEWELL_REPORT_COMMAND, {QString::fromStdString(db), "ACME"}, c.setup);
        // Taken after the report and just before the run, so only names that the run itself adds
        // can count as its backup. Earlier cases leave theirs in the same folder.
        const auto before = namesIn(dataFolder);
        const Outcome run = runProgram(PURGEWELL_RUN_COMMAND, {"--yes", QString::fromStdString(db), "ACME"}, c.setup);
        std::size_t backups = 0;
        for (const std::string& name : namesIn(dataFolder))
            backups += before.count(name) == 0 && name.starts_with("complaints.pgservice.") && !name.ends_with(".files") ? 1 : 0;
        // On success the report must write nothing to the error stream, while the run puts its
        // completion line there and leaves exactly one new backup.
        if (c.message.empty()) {
            EXPECT_EQ(report.exitCode, 0) << report.err;
            EXPECT_EQ(report.err, "");
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.err, "purgewell-run: Account Deletion Completed\n");
            EXPECT_EQ(backups, 1U);
            continue;
        }
        // The start of each line is compared exactly, but the reason is only searched for, because
        // the text around it comes partly from the library and the server.
        const std::string reportHead = "purgewell-report: " + db + ": ";
        const std::string runHead =
            "purgewell-run: The database " + db + " could not be backed up, so it was not opened: ";
        EXPECT_EQ(report.exitCode, 1);
        EXPECT_EQ(report.err.substr(0, reportHead.size()), reportHead) << report.err;
        EXPECT_NE(report.err.find(c.message), std::string::npos) << report.err;
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.substr(0, runHead.size()), runHead) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Counts line breaks: exactly one means that a library message with breaks of its own was
        // not passed on as it came.
        for (const Outcome& o : {report, run})
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line: " << o.err;
        // A refused connection must not leave a partial backup behind.
        EXPECT_EQ(backups, 0U);
    }
    // Every password the cases held stayed out of what the runs wrote.
    for (const std::string& name : namesIn(dataFolder)) {
        if (fs::is_regular_file(dataFolder / name)) {
            EXPECT_EQ(fileBytes(dataFolder / name).find(kTestPassword), std::string::npos) << name;
        }
    }
}

// The right password lies in both the password file and the service, yet both commands must
// refuse, since libpq's files apply to server connections only.
TEST_F(ServerPassword, ADatabaseFileStillNeedsThePasswordOfTheProgramsOwn)
{
    // A folder apart from the fixture's, holding just the database file, so the listing at the end
    // shows anything a command adds.
    TempFolder other;
    sample::write(other.path(), kTestPassword, {.withFiles = false});
    const std::string db = (other.path() / sample::kFileName).string();
    const LibraryFiles setup{.connectionFile = where() + whose(),
                             .passFile = passLine(kTestPassword),
                             .serviceFile = "[mine]\npassword=" + std::string(kTestPassword) + "\n",
                             .service = "mine"};
    // Stops at the open bracket because what follows, the credential store's own error, is not
    // fixed by the test.
    const std::string why = "an encrypted database file opens only with the database password, and no database"
                            " password could be read from the credential store (";
    const Outcome report = runProgram(PURGEWELL_REPORT_COMMAND, {QString::fromStdString(db), "ACME"}, setup);
    EXPECT_EQ(report.exitCode, 1);
    // 18 is the length of "purgewell-report: ", so the compared piece covers that prefix and the
    // whole of the reason.
    EXPECT_EQ(report.err.substr(0, 18 + why.size()), "purgewell-report: " + why) << report.err;
    const Outcome run = runProgram(PURGEWELL_RUN_COMMAND, {"--yes", QString::fromStdString(db), "ACME"}, setup);
    EXPECT_EQ(run.exitCode, 1);
    const std::string runHead = "purgewell-run: The database " + db + " was not backed up and not opened: " + why;
    EXPECT_EQ(run.err.substr(0, runHead.size()), runHead) << run.err;
    EXPECT_NE(run.err.find("PURGEWELL_DB_PASSWORD"), std::string::npos) << "says how to set one";
    // Neither a backup nor any other new file may appear beside the database.
    EXPECT_EQ(namesIn(other.path()), std::set<std::string>{sample::kFileName});
}

} // namespace
