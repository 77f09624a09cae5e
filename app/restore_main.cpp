// purgewell-restore: one account brought back from a numbered backup into the live database.
#include "app/command_line.h"
#include "app/deployment_password.h"
#include "app/restore_command.h"
#include "app/run_command.h"
#include "app/terminal_items.h"

#include "db/core_dumps.h"
#include "run/clock.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <exception>

namespace {

// The operand order here is the order main reads them in: operands[0] is BACKUP, operands[1]
// DATABASE, operands[2] ACCOUNT.
const char* const kUsage = "usage: purgewell-restore [--yes] [--json] [--] BACKUP DATABASE ACCOUNT\n";

std::string helpText()
{
    // kUsage is made a std::string first because two C strings cannot be added with +. The quoted
    // lines are joined into one literal at compile time, so a line without its \n would run into
    // the next. The exit statuses and the "format" number are typed by hand and have to be kept in
    // step with the kRestore constants and kRestoreSummaryFormat.
    return std::string(kUsage)
           + "\n"
             "Brings one account back from BACKUP, a numbered backup of DATABASE beside it (DATABASE.001,\n"
             "DATABASE.002, ...: the one the run that removed the account made), into the live DATABASE,\n"
             "without touching anything else that changed since. It first makes a new numbered backup of\n"
             "DATABASE as the window's choice does, reads the account's rows out of BACKUP (an encrypted\n"
             "database file opened read-only, or a server's dump read with pg_restore), asks two questions\n"
             "on the terminal, and then, in short batches: a row flagged \"D\" gets its stored opstatus back,\n"
             "a removed row is inserted again, and the files the run held in BACKUP.files/ (or a folder's\n"
             ".purgewell-held/) are moved back to their places. A row whose key another row now holds, a\n"
             "row changed since, and a file whose place is taken are not forced but listed. Every row and\n"
             "file put back is an entry of Restore.Aud beside the database; the restore leaves one line in\n"
             "the system's journal.\n"
             "\n"
             "options:\n"
             "  --yes      answer Yes to both questions without asking\n"
             "  --json     print a summary object on standard output (\"format\": 1), also on failure\n"
             "  --help     print this text\n"
             "  --version  print the version\n"
             "  --         end of options: an account may begin with \"-\"\n"
             "\n"
             "Without --yes the questions are asked when standard input is a terminal (the answer is No\n"
             "unless y is typed); with neither the restore is refused before the backup. SIGINT or SIGTERM\n"
             "cancels the backup under way, or stops the restore before its next batch.\n"
             "\n"
             "exit status:\n"
             "  0  everything of the account that BACKUP holds is back (or was there already)\n"
             "  1  it failed: DATABASE not a regular file, no backup, no open, BACKUP not readable, a batch\n"
             "     refused, Restore.Aud not written, or stopped; one line on standard error\n"
             "  2  a wrong command line, or refused: BACKUP not a numbered backup of DATABASE, an ACCOUNT\n"
             "     that begins or ends with a blank, no terminal and no --yes, or a No\n"
             "  3  the restore completed, but rows or files were left as they are and listed\n"
             "  4  BACKUP holds no row and no file of ACCOUNT: nothing was brought back\n"
             "\n"
           + passwordHelp();
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before the password is taken into the process's own object; when dumps cannot be
    // forbidden, the program ends with status 1 without having taken it.
    if (const std::optional<std::string> refused = db::forbidCoreDumps()) {
        complain(kRestoreProgram, *refused);
        return kRestoreFailed;
    }
    DeploymentPassword password = DeploymentPassword::takeFromEnvironment();

    QCommandLineParser parser;
    const QCommandLineOption yesOption(QStringLiteral("yes"));
    const QCommandLineOption jsonOption(QStringLiteral("json"));
    // The parser has to know both options before parseCommandLine runs, since the isSet calls
    // below ask for them.
    parser.addOptions({yesOption, jsonOption});
    // A status returned here ends the program at once, before any database is touched; an empty
    // optional lets main go on.
    if (const std::optional<int> status =
            parseCommandLine(parser, argumentsOf(argc, argv), kRestoreProgram, helpText()))
        return *status;
    const QStringList operands = parser.positionalArguments();
    // Two operands give the first message, four the second; either way the exit status is 2.
    if (operands.size() != 3) {
        complain(kRestoreProgram, std::string(operands.size() < 3 ? "BACKUP, DATABASE and ACCOUNT are all needed"
                                                                    : "more than BACKUP, DATABASE and ACCOUNT given")
                                      + " (see " + kRestoreProgram + " --help)");
        return kRestoreRefused;
    }
    // The fields are filled by position, and the first three are all strings, so a swapped pair
    // would compile and name the wrong file or account.
    const RestoreRequest request{bytesOf(operands[0]), bytesOf(operands[1]), bytesOf(operands[2]),
                                 parser.isSet(yesOption), parser.isSet(jsonOption)};

    // Made after the command line is accepted, so a usage error ends without it. It refers to argc
    // and argv for its whole life, which main's own parameters outlast.
    QCoreApplication app(argc, argv);
    try {
        TerminalItems items(Terminal::ofProcess(), request.yes, kRestoreProgram);
        run::SystemClock clock;
        run::AccountPurge purge(items, clock);
        purge.setPasswordSetting(password);
        run::AccountRestore restore(purge, clock);
        // Declared last so that it is destroyed first: the old signal handlers are back before
        // purge goes away, on return and on an exception alike. A signal reaches purge, the same
        // object that restore was built on.
        const StopOnSignals stop(purge);
        return executeRestore(request, restore, items, stdout);
    } catch (const std::exception& e) {
        complain(kRestoreProgram, std::string("unexpected failure: ") + e.what());
        return kRestoreFailed;
    }
}
