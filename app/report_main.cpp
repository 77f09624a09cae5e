// purgewell-report: what a run would treat of one account, printed without changing anything.
#include "app/deployment_password.h"
#include "app/report_output.h"

#include "run/account_purge.h"
#include "run/account_report.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr const char* kProgram = "purgewell-report";
// These three values are the exit statuses that helpText() lists for scripts, so a change here
// needs the same change there.
constexpr int kMade = 0;
constexpr int kNotMade = 1;
constexpr int kWrongCommandLine = 2;

// Ends with its own newline, because main() prints the "Try ..." hint straight after it and
// helpText() adds a blank line.
const char* const kUsage = "usage: purgewell-report [--json] DATABASE ACCOUNT\n";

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
             "\n"
             "options:\n"
             "  --json   print the report as one JSON object, for scripts\n"
             "  --help   print this text\n"
             "  --       end of options: an account may begin with \"-\"\n"
             "\n"
             "exit status:\n"
             "  0  the report was made\n"
             "  1  it could not be (no password, a wrong password, a damaged database, a missing\n"
             "     table, a folder that cannot be read); a one-line message on standard error says why\n"
             "  2  a wrong command line\n"
             "\n"
             "password: as for the window, from the environment variable "
           + kPasswordVariable
           + ",\n"
             "else from the credential store under the service \""
           + kKeychainService + "\" and the key \"" + kKeychainKey + "\".\n";
}

// When help is set the two strings stay empty, because parse() returns before it fills them;
// main() must therefore test help before it uses them.
struct Command {
    bool help = false;
    bool json = false;
    std::string database;
    std::string account;
};

// The command line, or what is wrong with it.
std::optional<Command> parse(int argc, char** argv, std::string& wrong)
{
    Command c;
    std::vector<std::string> operands;
    // Cleared by the first "--", after which each argument is an operand: "-- db -x" gives the
    // operands "db" and "-x", and a second "--" would be one too.
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "--help") {
            c.help = true;
        } else if (options && arg == "--json") {
            c.json = true;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            // The length test above lets a lone "-" through as an operand.
            wrong = "unknown option " + arg;
            return std::nullopt;
        } else {
            operands.push_back(arg);
        }
    }
    // Tested after the loop, so --help needs no operands, but an unknown option anywhere before
    // "--" still wins: "--help --bad" is an error.
    if (c.help)
        return c;
    if (operands.size() != 2) {
        wrong = operands.size() < 2 ? "DATABASE and ACCOUNT are both needed" : "more than DATABASE and ACCOUNT given";
        return std::nullopt;
    }
    c.database = operands[0];
    c.account = operands[1];
    return c;
}

// One line, whatever the message holds.
void fail(const std::string& message)
{
    std::string line = message;
    for (char& ch : line) {
        if (ch == '\n' || ch == '\r')
            ch = ' ';
    }
    (void)std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
}

bool print(const std::string& text)
{
    // errno is cleared so that main() can tell a reason left by this write from an older one. The
    // flush belongs to the test: stdout is buffered, and a full disk may show only when the buffer
    // is written out.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

} // namespace

// The command line is settled first, so help and usage errors need neither Qt nor a database. The
// report is then built whole in memory and printed only after the try block, so a failure while
// reading leaves standard output empty.
int main(int argc, char** argv)
{
    // First of all, as in the window: nothing started later may inherit the password.
    DeploymentPassword password = DeploymentPassword::takeFromEnvironment();

    std::string wrong;
    const std::optional<Command> command = parse(argc, argv, wrong);
    if (!command) {
        (void)std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more.\n", kProgram, wrong.c_str(), kUsage, kProgram);
        return kWrongCommandLine;
    }
    if (command->help)
        return print(helpText()) ? kMade : kNotMade;

    // The credential store is asked through Qt's event loop; no display is needed.
    QCoreApplication app(argc, argv);

    std::string text;
    try {
        db::Database database;
        database.Open(command->database, password.databasePassword(), {.readOnly = true});
        const run::AccountReport report = run::AccountReport::read(
            database, run::AccountPurge::databaseFolderOf(command->database), command->account);
        text = command->json ? reportJson(report, command->database) : reportTable(report, command->database);
    } catch (const run::PasswordMissing& e) {
        // This handler leaves out the database path, which the next one puts in front of its
        // message.
        fail(e.what());
        return kNotMade;
    } catch (const std::exception& e) {
        fail(command->database + ": " + e.what());
        return kNotMade;
    }
    if (!print(text)) {
        // Copied before the message is built, since those calls may change errno; 0 means the
        // failed write gave no reason, and the text falls back to "write error".
        const int error = errno;
        fail("the report could not be written: "
             + (error ? std::error_code(error, std::system_category()).message() : std::string("write error")));
        return kNotMade;
    }
    return kMade;
}
