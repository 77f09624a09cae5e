// The account report command, run as an administrator runs it: its output, exit status and messages.
#include "run/account_report.h"
#include "tests/support/file_tree.h"
#include "tests/support/no_bus.h"
#include "tests/support/run_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <fstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The -1 stands until the command has ended by itself. The tests here expect 0, 1, 2 or 4, so a
// command that crashed or never started can't pass for one of those.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the built command with these arguments; the password in the environment, or none there
// and no credential store to be reached.
Outcome runCommand(const QStringList& arguments, const std::optional<std::string>& password = kTestPassword,
                   const QString& outputFile = {})
{
    // The child inherits the tests' own environment, so a password already set there is taken out
    // first. Otherwise the run without a password would quietly find one.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("PURGEWELL_DB_PASSWORD");
    // Set for each run, not just the one without a password, so that no result depends on the
    // desktop session the tests happen to run in.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", kNoBus);
    if (password)
        environment.insert("PURGEWELL_DB_PASSWORD", QString::fromStdString(*password));
    QProcess command;
    // Environment and output redirection take effect at start(), so both have to be set before it.
    // With an output file the text goes there, and `out` comes back empty.
    command.setProcessEnvironment(environment);
    if (!outputFile.isEmpty())
        command.setStandardOutputFile(outputFile);
    command.start(QStringLiteral(PURGEWELL_REPORT_COMMAND), arguments);
    Outcome o;
    // The -1 means no time limit: a command that hangs holds the test up. False also covers a
    // program that could not be started, and the exit status tells a crash from a normal end.
    if (!command.waitForFinished(-1) || command.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << "the command did not end by itself: " << command.errorString().toStdString();
        return o;
    }
    // QProcess collects both channels while it waits, so reading them after the end loses nothing,
    // and a long report can't block on a full pipe.
    o.exitCode = command.exitCode();
    o.out = command.readAllStandardOutput().toStdString();
    o.err = command.readAllStandardError().toStdString();
    return o;
}

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

class ReportCommand : public RunFixture {
protected:
    // Both rows are live ones of ACME, so they are part of the expected figures: two of the five
    // in Docindx, one of the three missing files and the one refused. The bytes FF 2E 70 64 66 are
    // an invalid UTF-8 byte followed by ".pdf". A row added here changes the expected text and the
    // JSON totals below.
    ReportCommand() : RunFixture("data")
    {
        // A climbing name that would break a line, and one that is not UTF-8.
        executeDirect(dbFile(), "INSERT INTO Docindx (account, opstatus, docname) VALUES"
                                " ('ACME', ' ', '..\\evil' || char(10) || 'name.pdf'),"
                                " ('ACME', ' ', CAST(x'FF2E706466' AS TEXT))");
    }
};

TEST_F(ReportCommand, PrintsTablesThenFilesThenTotalsInColumnsAndChangesNothing)
{
    // Taken before the command runs, to be compared after it: the database byte for byte, the
    // folder as a tree. A backup or journal left beside the database would show in the tree.
    const std::string bytes = fileBytes(dbFile());
    const auto files = fileTree(tmp.path());
    // The rows are stored under "ACME" and asked for as "acme": matching ignores case, while the
    // heading repeats the account as typed.
    const Outcome o = runCommand({q(dbFile()), "acme"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // The whole text is compared, column widths included. In the raw string \x0A and \xFF are
    // literal characters, the escapes the command prints; a real line break in the name would
    // split its row. The totals follow from the lines above them: the Live column adds up to 41,
    // and the present sizes 16 + 13 + 12 + 6 + 29 + 29 make 105 bytes. A table with no rows, such
    // as cFrom, keeps its line.
    EXPECT_EQ(o.out, "Account acme in " + dbFile().string() + "\n" + R"(
Table      Live  Flagged
Docindx       5        0
PhotoIndx     2        0
Letters       1        0
cProdgrp      2        0
cProduct      3        0
csubgrp       1        0
ccGroup       2        0
csubsafe      3        0
ccSafety      1        0
compextra     2        0
ccSource      3        0
cFrom         0        0
cExtact       2        0
cIntact       3        0
cExanals      1        0
cManufac      2        0
cSetSea2      3        0
cSetSear      1        0
complain      3        0
ccaccnts      1        0

Files a delete run removes (a flag-only run leaves them all alone)
Folder     Name                   Size  State              Complaint
ScanDocs/  ACME\C0001-letter.pdf    16  present
ScanDocs/  C0002 scan.tif           13  present
ScanDocs/  missing.pdf                  missing
ScanDocs/  ..\evil\x0Aname.pdf          refused: climbing
ScanDocs/  \xFF.pdf                     missing
Photos/    ACME\damage-1.jpg        12  present
Photos/    damage-2.jpg              6  present
Notes/     C0002-06.---             29  present            C0002/06
Notes/     C0001-06.---             29  present            C0001/06
Notes/     c0003-06.---                 missing            c0003 06

Totals
Rows   41 live, 0 flagged
Files  6 present (105 bytes), 3 missing, 1 refused, 0 named above
)");
    // These two comparisons have to come before the insert below, which changes the database
    // itself.
    EXPECT_EQ(fileBytes(dbFile()), bytes);
    EXPECT_EQ(fileTree(tmp.path()), files) << "no backup, no journal, nothing removed";

    // An account with nothing but its account row; one with a second account row.
    executeDirect(dbFile(), "INSERT INTO ccaccnts (account, opstatus) VALUES ('zeta', 'D')");
    // One row is the sample's own and live, the other was just inserted with 'D' and counts as
    // flagged, hence 1 and 1. The "--" ends the options and changes nothing for operands like
    // these.
    const Outcome zeta = runCommand({"--", q(dbFile()), "Zeta"});
    EXPECT_EQ(zeta.exitCode, 0) << zeta.err;
    const std::string tail = "ccaccnts      1        1\nA run takes only the first of the account's 2 rows in ccaccnts.\n\n"
                             "Files a delete run removes: none\n\nTotals\nRows   1 live, 1 flagged\n"
                             "Files  0 present (0 bytes), 0 missing, 0 refused, 0 named above\n";
    // Without this guard a shorter output would make the unsigned subtraction below wrap around,
    // and substr would throw instead of the test showing what was printed.
    ASSERT_GE(zeta.out.size(), tail.size());
    EXPECT_EQ(zeta.out.substr(zeta.out.size() - tail.size()), tail) << zeta.out;
}

TEST_F(ReportCommand, JsonCarriesTheReportForScripts)
{
    const Outcome o = runCommand({"--json", q(dbFile()), "acme"});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(o.out), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QJsonObject root = doc.object();
    EXPECT_EQ(root["database"].toString().toStdString(), dbFile().string());
    EXPECT_EQ(root["account"].toString(), "acme");

    // The same database is read a second time, in this process and read-only, and the command's
    // JSON is held against that report entry by entry. A change to the sample data therefore needs
    // few edits here.
    purge.dbSource.Open(dbFile().string(), kTestPassword, {.readOnly = true});
    const run::AccountReport report = run::AccountReport::read(purge.dbSource, dataFolder.string() + "/", "acme");
    const QJsonArray tables = root["tables"].toArray();
    // Has to stop the test when it fails: the loop indexes the report with the JSON array's
    // positions.
    ASSERT_EQ(static_cast<std::size_t>(tables.size()), report.tables.size());
    for (qsizetype i = 0; i < tables.size(); ++i) {
        const QJsonObject t = tables[i].toObject();
        const run::ReportTable& r = report.tables[static_cast<std::size_t>(i)];
        EXPECT_EQ(t["table"].toString().toStdString(), r.table);
        EXPECT_EQ(t["live"].toInteger(), static_cast<qint64>(r.live)) << r.table;
        EXPECT_EQ(t["flagged"].toInteger(), static_cast<qint64>(r.flagged)) << r.table;
        EXPECT_EQ(t["treated"].toInteger(), static_cast<qint64>(r.treated)) << r.table;
    }
    const QJsonArray files = root["files"].toArray();
    ASSERT_EQ(static_cast<std::size_t>(files.size()), report.files.size());
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QJsonObject f = files[i].toObject();
        const run::ReportFile& r = report.files[static_cast<std::size_t>(i)];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(f["pass"].toString().toStdString(), r.pass);
        EXPECT_EQ(f["folder"].toString().toStdString(), r.folder);
        // JSON text is Unicode and can't carry the lone byte FF, so this name can't come back
        // equal. It is checked by itself after the loop.
        if (r.name != "\xFF.pdf") {
            EXPECT_EQ(f["name"].toString().toStdString(), r.name);
        }
        EXPECT_EQ(f["state"].toString(), r.present() ? "present" : r.refused() ? "refused" : "missing");
        EXPECT_EQ(f["size"].toInteger(-1), r.present() ? static_cast<qint64>(r.size) : -1);
        EXPECT_EQ(f["complaint"].toString("<none>").toStdString(), r.reference.value_or("<none>"));
        EXPECT_EQ(f["reason"].toString("<none>"), r.refused() ? "climbing" : "<none>");
    }
    // Index 4 is the fifth file, after the two present documents, missing.pdf and the climbing
    // name. It moves if the fixture's rows or the order of the files change.
    EXPECT_EQ(files[4].toObject()["name"].toString(), QString::fromUtf8("\uFFFD.pdf")) << "not UTF-8: replaced";
    const QJsonObject totals = root["totals"].toObject();
    const run::ReportTotals t = report.totals();
    EXPECT_EQ(totals["live"].toInteger(), static_cast<qint64>(t.live));
    // From here the counts are written out, the same 0, 6, 3, 1 and 0 as in the text report, so a
    // mistake shared by the command and the report class would still show.
    EXPECT_EQ(totals["flagged"].toInteger(), 0);
    EXPECT_EQ(totals["present"].toInteger(), 6);
    EXPECT_EQ(totals["bytes"].toInteger(), static_cast<qint64>(t.presentBytes));
    EXPECT_EQ(totals["missing"].toInteger(), 3);
    EXPECT_EQ(totals["refused"].toInteger(), 1);
    EXPECT_EQ(totals["namedAbove"].toInteger(), 0);
}

TEST_F(ReportCommand, EachFailureExitsWithItsStatusAndOneLineSayingWhy)
{
    TempFolder other;
    // A second sample in a folder of its own, so the damage done below stays out of the fixture's
    // tree, which is compared at the end.
    sample::write(other.path(), kTestPassword, {.withFiles = false});
    const fs::path damaged = other.path() / "damaged.mdb";
    fs::copy_file(other.path() / sample::kFileName, damaged);
    {
        // A page in the middle: the key still opens the file, the page fails its check.
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 4296 is 200 bytes past the first 4096, so the start of the file stays as it was.
        // Opening for both reading and writing matters: writing alone would empty the file first.
        f.seekp(4 * 1024 + 200);
        f.write("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    }
    // This is the second sample itself, changed only after the damaged copy was made. The copy
    // still has all its tables, so its damage is the one thing that can fail there.
    const fs::path noTable = other.path() / sample::kFileName;
    executeDirect(noTable, "DROP TABLE cFrom");
    const std::string db = dbFile().string();
    const std::string seeHelp = " (see purgewell-report --help)\n";

    struct Case {
        const char* name;
        QStringList arguments;
        std::optional<std::string> password;
        int exitCode;
        std::string err;  // whole, or up to "..." at its end
    };
    // Status 1 is for a report that could not be made, status 2 for a command line that was
    // refused. "-acme" is read as four one-letter options, which is why the message lists a, c, m,
    // e.
    const Case cases[] = {
        {"no password", {q(dbFile()), "acme"}, std::nullopt, 1,
         "purgewell-report: an encrypted database file opens only with the database password, and no database"
         " password could be read from the credential store (...)"},
        {"a wrong password", {q(dbFile()), "acme"}, "Wrong12", 1,
         "purgewell-report: " + db + ": file is encrypted or is not a database\n"},
        {"a damaged database", {q(damaged), "acme"}, kTestPassword, 1,
         "purgewell-report: " + damaged.string() + ": database disk image is malformed\n"},
        {"a missing table", {q(noTable), "acme"}, kTestPassword, 1,
         "purgewell-report: " + noTable.string() + ": no such table: cFrom\n"},
        {"no database there", {q(other.path() / "absent.mdb"), "acme"}, kTestPassword, 1,
         "purgewell-report: " + (other.path() / "absent.mdb").string() + ": No such file or directory\n"},
        {"nothing given", {}, kTestPassword, 2, "purgewell-report: DATABASE and ACCOUNT are both needed" + seeHelp},
        {"no account", {q(dbFile())}, kTestPassword, 2, "purgewell-report: DATABASE and ACCOUNT are both needed" + seeHelp},
        {"one too many", {q(dbFile()), "acme", "more"}, kTestPassword, 2,
         "purgewell-report: more than DATABASE and ACCOUNT given" + seeHelp},
        {"an unknown option", {"--flag-only", q(dbFile()), "acme"}, kTestPassword, 2,
         "purgewell-report: Unknown option 'flag-only'." + seeHelp},
        {"an account that reads as an option", {q(dbFile()), "-acme"}, kTestPassword, 2,
         "purgewell-report: Unknown options: a, c, m, e." + seeHelp},
        // A run refuses it, so the report counts nothing for it.
        {"an account with a blank at its end", {q(dbFile()), "acme "}, kTestPassword, 2,
         "purgewell-report: The account \"acme \""
         " begins or ends with a blank, which not every column type reads alike (a character column takes"
         " blanks at its end as padding); give the account without them.\n"},
    };
    const auto files = fileTree(tmp.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = runCommand(c.arguments, c.password);
        EXPECT_EQ(o.exitCode, c.exitCode);
        EXPECT_EQ(o.out, "");
        // Cuts the four characters "...)" off and compares what is left, up to and including the
        // opening bracket, as a prefix. What the credential store reports after it is left open,
        // apart from naming the variable to set.
        if (c.err.ends_with("...)")) {
            const std::string head = c.err.substr(0, c.err.size() - 4);
            EXPECT_EQ(o.err.substr(0, head.size()), head) << o.err;
            EXPECT_NE(o.err.find("PURGEWELL_DB_PASSWORD"), std::string::npos) << "says how to set one";
        } else {
            EXPECT_EQ(o.err, c.err);
        }
        if (c.exitCode != 0) {
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line: " << o.err;
        }
    }
    EXPECT_EQ(fileTree(tmp.path()), files);
    // SQLite can create a database that is not there when it opens one, so the error message alone
    // would not prove that nothing was left behind.
    EXPECT_FALSE(fs::exists(other.path() / "absent.mdb"));

    // Output that cannot be written is a report not made.
    const Outcome full = runCommand({q(dbFile()), "acme"}, kTestPassword, "/dev/full");
    // Each write to /dev/full fails for lack of space. Buffered output may meet that only when it
    // is flushed, so the command has to check the flush before it reports success.
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_EQ(full.err, "purgewell-report: the report could not be written: No space left on device\n");

    // After "--" an account may begin with "-"; the sample has none such, so nothing is found.
    const Outcome dashed = runCommand({"--json", "--", q(dbFile()), "-acme"});
    // The same account without "--" is refused with status 2 in the cases above. Here it is looked
    // up, and the JSON is still printed although the status says nothing was found.
    EXPECT_EQ(dashed.exitCode, 4) << dashed.err;
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(dashed.out)).object()["account"].toString(), "-acme");
}

TEST_F(ReportCommand, HelpSaysWhatItDoesItsOptionsExitStatusesAndWhereThePasswordComesFrom)
{
    // Help is asked for alone and after an operand, both times without a password, so it must be
    // answered before anything needs the database.
    for (const QStringList& arguments : {QStringList{"--help"}, QStringList{q(dbFile()), "--help"}}) {
        const Outcome o = runCommand(arguments, std::nullopt);
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(o.out.starts_with("usage: purgewell-report [--json] [--] DATABASE ACCOUNT\n")) << o.out;
        // Only fragments are looked for, so the wording around them may change. The two blanks
        // before each status tie those three to the list of exit statuses.
        for (const char* said : {"--json", "--help", "reading only", "no backup", "  0  the report was made",
                                 "  1  it could not be", "  2  a wrong command line", "PURGEWELL_DB_PASSWORD",
                                 "credential store", "ScanDocs/", "Photos/", "Notes/"})
            EXPECT_NE(o.out.find(said), std::string::npos) << said;
    }
}

} // namespace

namespace {

TEST_F(ReportCommand, ShowsDirectionMarksAndC1ControlsEscapedAndJsonKeepsThemExactly)
{
    // A name that would show as "fdp.exe" reversed, and one that starts a terminal's control sequence.
    executeDirect(dbFile(), "INSERT INTO Docindx (account, opstatus, docname) VALUES"
                            " ('ACME', ' ', 'a' || char(8238) || 'fdp.exe'), ('ACME', ' ', 'b' || char(155) || '2J.pdf')");
    const Outcome text = runCommand({q(dbFile()), "ACME"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("a\\u{202E}fdp.exe"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("b\\u{009B}2J.pdf"), std::string::npos) << text.out;
    // The UTF-8 bytes of the two characters: neither may reach the terminal raw, even beside an
    // escaped copy.
    EXPECT_EQ(text.out.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_EQ(text.out.find("\xc2\x9b"), std::string::npos);

    const Outcome json = runCommand({"--json", q(dbFile()), "ACME"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const QJsonObject report = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
    EXPECT_EQ(report["format"].toInt(), 1);
    QStringList names;
    for (const QJsonValue& f : report["files"].toArray())
        names.append(f.toObject()["name"].toString());
    // The names are compared after Qt has decoded the JSON, so the command may write these
    // characters raw or as JSON escapes. Their place in the list does not matter.
    EXPECT_TRUE(names.contains(QString::fromUtf8("a\u202e" "fdp.exe"))) << names.join(", ").toStdString();
    EXPECT_TRUE(names.contains(QString::fromUtf8("b\u009b" "2J.pdf"))) << names.join(", ").toStdString();
}

TEST_F(ReportCommand, AnAccountWithNothingAnywhereSaysSoWithItsOwnStatus)
{
    const Outcome o = runCommand({q(dbFile()), "NOBODY"});
    EXPECT_EQ(o.exitCode, 4) << o.err;
    // Only the end is compared: it takes the place of the totals, and the status 4 lets a script
    // tell this from a report with something in it.
    EXPECT_TRUE(o.out.ends_with("\nNothing of the account was found: no row in any of the twenty tables, no file.\n"))
        << o.out;
    // Flagged rows are something found: a flag-only run's account still has them.
    executeDirect(dbFile(), "UPDATE ccaccnts SET opstatus = 'D' WHERE account = 'ZETA'");
    // The account's row is now flagged and no longer live, and the status is still 0: 4 needs both
    // counts to be zero and no file.
    EXPECT_EQ(runCommand({q(dbFile()), "ZETA"}).exitCode, 0);
}

} // namespace
