// purgewell-report: what a run would treat of one account, printed without changing anything.
#include "app/command_line.h"

#include "app/deployment_password.h"
#include "app/report_command.h"
#include "db/core_dumps.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <optional>
#include <string>

namespace {

// Turns a command line into one call of printAccountReport, whose result becomes the exit status
// of the process. Core dumps are forbidden and the password is taken out of the environment before
// the arguments are looked at. Options and operands are settled before the application object
// exists, so a wrong command line ends the program without one.
constexpr const char* kProgram = "purgewell-report";

const char* const kUsage = "usage: purgewell-report [--json] [--] DATABASE ACCOUNT\n";

// The exit statuses, the JSON state names and the format number in this text are written by hand.
// They repeat the kReport constants, stateKey and kReportFormat, so a change to one of those has
// to be made here too.
std::string helpText()
{
    return std::string(kUsage)
           + "\n"
             "Shows what a run of Purgewell would treat of one account, before it starts: the account's\n"
             "rows in each of the twenty tables in the order of the run (live and flagged \"D\" counted\n"
             "apart), each file a delete run would remove under ScanDocs/, Photos/ and Notes/ beside the\n"
             "database (present with its size, missing, or refused by the stored name rule with the\n"
             "reason), and totals. The account matches as in a run: letter case aside, one character\n"
             "for one. The database is opened for reading only; nothing is changed and no backup is made.\n"
             "DATABASE is an encrypted database file or a server's connection file (*.pgservice).\n"
             "\n"
             "options:\n"
             "  --json     print the report as one JSON object, for scripts (\"format\": 1); each file's\n"
             "             state is present, missing, refused, namedAbove (an earlier row of the account\n"
             "             names it too) or namedByAnother (a live row of another account names it, given as\n"
             "             otherAccount, so a run leaves it)\n"
             "  --help     print this text\n"
             "  --version  print the version\n"
             "  --         end of options: an account may begin with \"-\"\n"
             "\n"
             "exit status:\n"
             "  0  the report was made and found rows or files of the account\n"
             "  1  it could not be (DATABASE not a regular file, no password, a wrong password, a damaged\n"
             "     database, a missing table, a folder that cannot be read); one line on standard error\n"
             "  2  a wrong command line, or an ACCOUNT that begins or ends with a blank\n"
             "  4  the report was made and found nothing of the account: no row, no file\n"
             "\n"
           + passwordHelp();
}

} // namespace

int main(int argc, char** argv)
{
    // As in the window: no core file, then nothing started later may inherit the password.
    if (const std::optional<std::string> refused = db::forbidCoreDumps()) {
        complain(kProgram, *refused);
        return kReportNotMade;
    }
    DeploymentPassword password = DeploymentPassword::takeFromEnvironment();

    QCommandLineParser parser;
    const QCommandLineOption jsonOption(QStringLiteral("json"));
    parser.addOption(jsonOption);
    // The option has to be added before this call, or the parser would not know --json. An
    // optional that holds 0 still counts as set, so a status of 0 ends the program here as well.
    if (const std::optional<int> status = parseCommandLine(parser, argumentsOf(argc, argv), kProgram, helpText()))
        return *status;
    const QStringList operands = parser.positionalArguments();
    // An account with a space has to be quoted: a.db John Smith makes three operands and is turned
    // away with status 2, as is a.db alone.
    if (operands.size() != 2) {
        complain(kProgram, std::string(operands.size() < 2 ? "DATABASE and ACCOUNT are both needed"
                                                             : "more than DATABASE and ACCOUNT given")
                               + " (see " + kProgram + " --help)");
        return kReportRefused;
    }
    // The credential store is asked through Qt's event loop; no display is needed.
    QCoreApplication app(argc, argv);
    // The operands were copied out of argv before the application object, which may take options
    // of its own from it. That object lives until main returns, so its event loop can be used
    // throughout this call.
    return printAccountReport(kProgram, bytesOf(operands[0]), bytesOf(operands[1]), parser.isSet(jsonOption), password);
}
