// purgewell-restore as a script runs it: each way it ends, its exit status and its one JSON object.
#include "tests/support/file_tree.h"
#include "tests/support/no_bus.h"
#include "tests/support/run_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <sys/stat.h>

#include <functional>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Each test deletes ACME with a real purgewell-run process, then starts purgewell-restore and
// compares its exit status, its JSON outcome and its standard error with a row of kCases. Both
// programs go through runProgram, so they see the same environment. The delete has to come first,
// since it makes the numbered backup that most rows restore from. A row's function runs between
// the two programs, so it can still alter the database or plant files before it returns the
// restore's arguments.
constexpr int kSafetyBoundMs = 60000;

// The exit code stays -1 when a program hung, crashed or never started, which matches no status in
// kCases.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The null device on standard input means there is no terminal to ask on; NoTerminalAndNoYes
// depends on that.
Outcome runProgram(const char* program, const QStringList& arguments)
{
    QProcess command;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PURGEWELL_DB_PASSWORD", kTestPassword);
    environment.insert("DBUS_SESSION_BUS_ADDRESS", kNoBus);
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    command.setProcessEnvironment(environment);
    command.setStandardInputFile(QProcess::nullDevice());
    command.start(QString::fromUtf8(program), arguments);
    Outcome o;
    if (!command.waitForFinished(kSafetyBoundMs) || command.exitStatus() != QProcess::NormalExit) {
        command.kill();
        // After the kill this waits without a limit, so the QProcess is not destroyed while its
        // child still runs.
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

struct RestoreCase {
    const char* name;
    // Given the database and the delete run's backup: what happens after the run, and the command's arguments.
    std::function<QStringList(const fs::path& db, const fs::path& backup, const fs::path& folder)> arguments;
    int exitCode;
    const char* outcome;
    const char* errorText;  // a part of its one line on standard error; empty: none
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of the
// struct's raw bytes.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class RestoreCommand : public OnEachEngineWith<RunFixture, RestoreCase> {};

TEST_P(RestoreCommand, EndsWithItsOwnStatusAndOneJsonObject)
{
    const RestoreCase& c = testCase();
    // A fatal check, because without a finished delete there is no backup worth restoring from.
    const Outcome run = runProgram(PURGEWELL_RUN_COMMAND, {"--delete", "--yes", q(dbFile()), "ACME"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const fs::path backup = dbFile().string() + ".001";
    // Called only now because the functions have side effects that need the state after the
    // delete, such as inserting a row or copying the backup.
    const QStringList arguments = c.arguments(dbFile(), backup, dataFolder);

    const Outcome o = runProgram(PURGEWELL_RESTORE_COMMAND, arguments);
    EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
    if (arguments.contains("--json")) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(o.out), &error);
        // Parsing also fails on empty output or on text after the object, so this holds the
        // command to a single JSON document.
        ASSERT_EQ(error.error, QJsonParseError::NoError) << o.out;
        EXPECT_EQ(doc.object().value("outcome").toString().toStdString(), c.outcome) << o.out;
    }
    if (*c.errorText) {
        EXPECT_NE(o.err.find(c.errorText), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
}

const RestoreCase kCases[] = {
    {"Completed", [](const fs::path& db, const fs::path& b, const fs::path&) {
         return QStringList{"--yes", "--json", q(b), q(db), "ACME"};
     }, 0, "completed", ""},
    {"AKeyTakenSinceIsListed", [](const fs::path& db, const fs::path& b, const fs::path&) {
         // Takes accid 1 for another account once ACME's rows are gone; the restore must then end
         // with 3, not 0.
         executeDirect(db, "INSERT INTO ccaccnts (accid, account, opstatus) VALUES (1, 'ZETA', ' ')");
         return QStringList{"--yes", "--json", q(b), q(db), "ACME"};
     }, 3, "listed", "left as they are"},
    {"AnAccountTheBackupLacks", [](const fs::path& db, const fs::path& b, const fs::path&) {
         return QStringList{"--yes", "--json", q(b), q(db), "NOBODY"};
     }, 4, "notFound", "holds no row and no file"},
    {"TheDatabaseNamedAsItsOwnBackup", [](const fs::path& db, const fs::path&, const fs::path&) {
         return QStringList{"--yes", "--json", q(db), q(db), "ACME"};
     }, 2, "refused", "is not a numbered backup"},
    {"ABackupInAnotherFolder", [](const fs::path& db, const fs::path& b, const fs::path& folder) {
         // The file name is kept, so the folder is the only thing wrong with this backup.
         const fs::path other = folder / "elsewhere" / b.filename();
         fs::create_directories(other.parent_path());
         fs::copy_file(b, other);
         return QStringList{"--yes", "--json", q(other), q(db), "ACME"};
     }, 2, "refused", "is not in the folder"},
    {"AnAccountEndingInABlank", [](const fs::path& db, const fs::path& b, const fs::path&) {
         return QStringList{"--yes", "--json", q(b), q(db), "ACME "};
     }, 2, "refused", "refused, nothing was done"},
    {"NoTerminalAndNoYes", [](const fs::path& db, const fs::path& b, const fs::path&) {
         return QStringList{"--json", q(b), q(db), "ACME"};
     }, 2, "refused", "no terminal to ask on"},
    {"ABackupThatIsNoDatabase", [](const fs::path& db, const fs::path&, const fs::path&) {
         // The .009 ending has the form of a numbered backup beside the database, so the failure
         // comes from the content: 4096 bytes of x.
         const fs::path damaged = db.string() + ".009";
         plantFile(damaged, std::string(4096, 'x'));
         return QStringList{"--yes", "--json", q(damaged), q(db), "ACME"};
     }, 1, "failed", "could not be read"},
    {"ADatabaseThatIsAFifo", [](const fs::path& db, const fs::path&, const fs::path& folder) {
         // Opening a FIFO to read can block until a writer comes, so a restore that tried would
         // run into the safety bound instead of ending with 1.
         const fs::path fifo = folder / "fifo.mdb";
         ::mkfifo(fifo.c_str(), 0600);
         (void)db;
         return QStringList{"--yes", "--json", q(fifo.string() + ".001"), q(fifo), "ACME"};
     }, 1, "failed", "fifo.mdb"},
    {"TwoOperands", [](const fs::path& db, const fs::path& b, const fs::path&) {
         // Without --json the outcome is not compared, hence the empty string in this row.
         return QStringList{"--yes", q(b), q(db)};
     }, 2, "", "BACKUP, DATABASE and ACCOUNT are all needed"},
};

// Combine pairs each engine with each of the ten cases, and each pair does its own delete first.
INSTANTIATE_TEST_SUITE_P(EachEnd, RestoreCommand,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kCases)),
                         engineCaseTestName<RestoreCase>);

} // namespace
