// purgewell-run: the window's run without the window, for one account.
#include "app/command_line.h"
#include "app/deployment_password.h"
#include "app/report_command.h"
#include "app/run_command.h"
#include "app/terminal_items.h"

#include "db/core_dumps.h"
#include "run/clock.h"
#include "run/standby_lag.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <exception>

namespace {

// Turns a command line into one run, a list of runs or a dry-run report, and its result into the
// process's exit status. The order in `main` matters: core dumps are forbidden and the password is
// taken from the environment before arguments are parsed, and every command line check comes
// before the Qt application is built. A run and a list both go through `onTerminal`, which builds
// the terminal front end, the clock, the controller and the signal handling, then calls back with
// the first and third. A dry run branches off before that, so it builds no controller.
const char* const kUsage = "usage: purgewell-run [--delete] [--yes] [--json] [--quiet] [--dry-run] [--] DATABASE ACCOUNT\n"
                           "       purgewell-run [--delete] [--yes] [--json] [--quiet] [--keep-going] --accounts-from FILE\n"
                           "                     [--] DATABASE\n";

// The fixed text is joined with two pieces owned elsewhere: `passwordHelp()` and the name in
// `run::kStandbyLagVariable`. Its figures are typed in by hand, so they must be changed together
// with the code: "n of 21" with `run::passTable()`, "five times a second" with `kBarInterval`
// (1000 / 200 ms = 5), "one a second" with `kPlainInterval`, and the exit statuses with the
// `kRun...` constants.
std::string helpText()
{
    // The chain has to start from a `std::string`: two character pointers cannot be added.
    // Neighbouring literals are joined before any `+` is applied, which is why the long runs of
    // lines need none.
    return std::string(kUsage)
           + "\n"
             "Runs Purgewell on one account without the window: makes the numbered backup of DATABASE as\n"
             "the window's choice does, opens it, asks the window's two questions on the terminal, runs the\n"
             "same passes in the same order, writes the same Import.Aud beside the database, and then checks\n"
             "that nothing of the account is left live. It flags the account's rows \"D\"; --delete removes\n"
             "rows and files for good. DATABASE is an encrypted database file or a server's connection file\n"
             "(*.pgservice). Each run leaves one line in the system's journal.\n"
             "\n"
             "options:\n"
             "  --delete   remove the rows and the files instead of flagging the rows\n"
             "  --yes      answer Yes to both questions without asking\n"
             "  --json     print a summary object on standard output (\"format\": 1), also when the run is\n"
             "             refused or fails before its backup; its outcome is completed, failed, stopped,\n"
             "             notFound, declined, notStarted, auditNotOpened, refused (before the backup),\n"
             "             notOpened (the database was not backed up and opened) or unexpectedFailure,\n"
             "             its message the line the run ended with on standard error; a wrong command\n"
             "             line prints none\n"
             "  --quiet    no progress, and no closing line when the run completed and nothing is left:\n"
             "             only the questions, the line of a run that failed, was refused or left\n"
             "             something, and the summary\n"
             "  --dry-run  no backup, no run, no audit file: print what purgewell-report prints for\n"
             "             DATABASE and ACCOUNT (with --json, its JSON) and exit as it does: 0 something\n"
             "             found, 1 not made, 2 an ACCOUNT refused, 4 nothing found\n"
             "  --accounts-from FILE\n"
             "             run every account FILE names (- for standard input, which then needs --yes): one\n"
             "             a line, UTF-8, blank lines and lines beginning with # skipped. One backup, then each\n"
             "             account as a run of its own, in turn, all in one Import.Aud (each part begins with\n"
             "             its own \"Audit File Opened\"). A failing account stops the list; the rest are not\n"
             "             reached. Asked once for the whole list, after one line per account and the totals\n"
             "  --keep-going\n"
             "             with --accounts-from: a failing account does not stop the list (a stop asked for\n"
             "             by a signal still does)\n"
             "  --help     print this text\n"
             "  --version  print the version\n"
             "  --         end of options: an account may begin with \"-\"\n"
             "\n"
             "Without --yes the questions are asked when standard input is a terminal (the answer is No\n"
             "unless y is typed), after one line naming the account, the database, the mode and what the\n"
             "report counts (rows live and flagged, files present); with neither the run is refused\n"
             "before the backup. SIGINT or SIGTERM\n"
             "cancels the backup under way (pg_dump is ended and its partial file removed), or stops a\n"
             "run at its next row, as a failing pass stops it.\n"
             "\n"
             "Standard error shows the questions, the progress when it is a terminal, and at the end one\n"
             "line saying how the run ended: the window's messages of the run, one after the other. The\n"
             "progress is the backup's bytes written and time taken, then the pass (n of 21), its rows\n"
             "done of its rows and the rows done in all, redrawn in place at most five times a second;\n"
             "in plain lines, at most one a second, when TERM is dumb or not set or NO_COLOR is set.\n"
             "\n"
             "exit status:\n"
             "  0  the run completed and nothing of the account is left\n"
             "  1  it failed: DATABASE not a regular file, no password, no backup (or it was cancelled), no\n"
             "     open, no audit file, a pass failed or was stopped, or the summary could not be written;\n"
             "     Import.Aud holds the entry of a failed pass\n"
             "  2  a wrong command line, or refused: an ACCOUNT that begins or ends with a blank, no\n"
             "     terminal and no --yes, or a No\n"
             "  3  the run completed, but the check after it found rows or files of the account still\n"
             "     there, or could not be made\n"
             "  4  every pass ran but found nothing of the account, nor did the check after it: no row in\n"
             "     any of the twenty tables and no file (a mistyped account, or one already removed); with\n"
             "     --dry-run, the report found nothing\n"
             "  a list's status is its worst account's: 1 when one failed or was not reached, else 3, else 4,\n"
             "  else 0; 2 when the list was refused (a line not UTF-8, an account refused or named twice) or\n"
             "  not confirmed. With --json the object names each account's summary under \"accounts\" and lists\n"
             "  the accounts done, notFound, leftSomething, failed and notReached; its outcome is ran, or\n"
             "  refused, notOpened, declined or unexpectedFailure when no account was reached. Standard error\n"
             "  has one line per account reached, then one with the totals.\n"
             "\n"
             "Each run first keeps the last run's Import.Aud beside it under the lowest free number, as the\n"
             "backups are numbered (Import.Aud.001, Import.Aud.002, ...); none is ever overwritten, and when no\n"
             "number is free the run stops before any change. These are the history of earlier runs.\n"
             "\n"
           + passwordHelp()
           + "\n"
             "standbys: on a server, each batch waits while a streaming standby is more than "
           + run::kStandbyLagVariable
           + "\nseconds behind (default 5; 1 to 3600, or off), at most 60 s, then the run stops naming it.\n";
}

// One terminal front end and one controller, stopped by a signal, for a run or a list; anything
// unforeseen is one line and the failure status.
template <typename Execute>
int onTerminal(bool yes, bool quiet, DeploymentPassword& password, Execute execute)
{
    // The try block covers the construction of the objects as well as the run, so a throw from
    // either gives a line and a status instead of ending the process through `std::terminate`.
    try {
        // Declared first so that it is destroyed last: the controller holds on to these items and
        // may use them until it is gone itself. The destructor also clears a progress bar and
        // prints any text still held.
        TerminalItems items(Terminal::ofProcess(), yes);
        // Set before the run starts, since `showsProgress()` looks at it each time progress is
        // due.
        items.setQuiet(quiet);
        run::SystemClock clock;
        run::AccountPurge purge(items, clock);
        purge.setPasswordSetting(password);
        // It needs a name: an unnamed temporary would end at the semicolon and the signals would
        // be handled only for that moment. Declared after `purge`, it is destroyed before it, so
        // no handler is left pointing at a controller that is gone.
        const StopOnSignals stop(purge);
        // The status is worked out before the locals are destroyed, so a message held to the end
        // is printed after `execute` has returned and does not change it.
        return execute(purge, items);
    } catch (const std::exception& e) {
        // Unwinding has already destroyed `items`, so the bar is cleared and the held messages are
        // out before this line is written.
        complain(kRunProgram, std::string("unexpected failure: ") + e.what());
        return kRunFailed;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // As in the window: no core file, then nothing started later may inherit the password.
    if (const std::optional<std::string> refused = db::forbidCoreDumps()) {
        // Status 1, not 2: the command line has not been looked at yet, so even `--help` ends here
        // when core dumps cannot be forbidden.
        complain(kRunProgram, *refused);
        return kRunFailed;
    }
    // It lives in `main` because `onTerminal` takes it by reference and both kinds of run, as well
    // as the dry run, are given this one object.
    DeploymentPassword password = DeploymentPassword::takeFromEnvironment();

    QCommandLineParser parser;
    const QCommandLineOption deleteOption(QStringLiteral("delete"));
    const QCommandLineOption yesOption(QStringLiteral("yes"));
    const QCommandLineOption jsonOption(QStringLiteral("json"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"));
    const QCommandLineOption dryRunOption(QStringLiteral("dry-run"));
    // The one option with a value: naming the value, `FILE`, is what makes the parser take the
    // next argument for it. Without that name the file would be counted among the operands.
    const QCommandLineOption accountsFromOption(QStringLiteral("accounts-from"), {}, QStringLiteral("FILE"));
    const QCommandLineOption keepGoingOption(QStringLiteral("keep-going"));
    parser.addOptions({deleteOption, yesOption, jsonOption, quietOption, dryRunOption, accountsFromOption, keepGoingOption});
    // A status here means the program is done; an empty optional means go on.
    if (const std::optional<int> status = parseCommandLine(parser, argumentsOf(argc, argv), kRunProgram, helpText()))
        return *status;
    const QStringList operands = parser.positionalArguments();
    // Gives back the status so that a check can print its reason and leave `main` in one
    // statement.
    const auto wrong = [](const std::string& what) {
        complain(kRunProgram, what + " (see " + kRunProgram + " --help)");
        return kRunRefused;
    };
    if (parser.isSet(accountsFromOption)) {
        // With a list the accounts come from FILE alone, so `--accounts-from names.txt
        // db.pgservice smith` has two operands and is refused instead of `smith` being ignored.
        if (operands.size() != 1)
            return wrong(operands.empty() ? "DATABASE is needed" : "with --accounts-from, only DATABASE is given");
        // `ListRequest` has no field for a dry run, so letting this through would start a real
        // run.
        if (parser.isSet(dryRunOption))
            return wrong("--dry-run takes one ACCOUNT, not --accounts-from");
        // Filled by position: five bools stand in a row, so two swapped here or in `ListRequest`
        // would still compile, and could turn `--yes` into a deletion. Keep both orders the same.
        const ListRequest list{bytesOf(operands[0]),          bytesOf(parser.value(accountsFromOption)),
                               parser.isSet(deleteOption),    parser.isSet(yesOption),
                               parser.isSet(jsonOption),      parser.isSet(quietOption),
                               parser.isSet(keepGoingOption)};
        QCoreApplication app(argc, argv);
        // Capturing by reference is fine, as `onTerminal` calls the lambda before it returns.
        // Standard input is handed over for a FILE of "-".
        return onTerminal(list.yes, list.quiet, password, [&](run::AccountPurge& purge, TerminalItems& items) {
            return executeList(list, purge, items, stdin, stdout);
        });
    }
    if (parser.isSet(keepGoingOption))
        return wrong("--keep-going is for --accounts-from");
    // Exactly two: an account holding a blank must be quoted, since `db.pgservice John Smith`
    // arrives as three operands and is refused.
    if (operands.size() != 2) {
        complain(kRunProgram, std::string(operands.size() < 2 ? "DATABASE and ACCOUNT are both needed"
                                                                : "more than DATABASE and ACCOUNT given")
                                  + " (see " + kRunProgram + " --help)");
        return kRunRefused;
    }
    // By position again, in the order delete, yes, json, quiet of `RunCommandRequest`, which has
    // no keep-going field.
    const RunCommandRequest request{bytesOf(operands[0]), bytesOf(operands[1]), parser.isSet(deleteOption),
                                    parser.isSet(yesOption), parser.isSet(jsonOption), parser.isSet(quietOption)};

    // The credential store is asked through Qt's event loop; no display is needed.
    QCoreApplication app(argc, argv);
    // The report a run goes by is the same in either mode: it names the files a delete run removes.
    if (parser.isSet(dryRunOption))
        return printAccountReport(kRunProgram, request.database, request.account, request.json, password);
    return onTerminal(request.yes, request.quiet, password, [&](run::AccountPurge& purge, TerminalItems& items) {
        return executeRun(request, purge, items, stdout);
    });
}
