// Making and printing the account report for purgewell-report and for a run's dry run.
#include "app/report_command.h"

#include "app/command_line.h"
#include "app/report_output.h"
#include "db/db_error.h"
#include "db/query.h"
#include "db/system_error.h"
#include "run/account_purge.h"
#include "run/account_report.h"
#include "run/database_path.h"

#include <cerrno>
#include <exception>
#include <optional>

// Checks the account and then the path before it fetches a password or opens the database, so a
// refused account is answered first, with a status of its own. The password chosen for the path
// opens the database read-only, and the whole report is read and turned into text in memory.
// Printing comes last, so a failure while reading leaves standard output empty.
int printAccountReport(const char* program, const std::string& database, const std::string& account, bool json,
                       run::PasswordSetting& password)
{
    // The report goes by the run's rule for the account: what a run refuses, it does not count.
    if (const std::optional<std::string> refused = db::accountRefusal(account)) {
        complain(program, *refused);
        return kReportRefused;
    }
    if (const std::optional<std::string> refused = run::notADatabaseFile(database)) {
        complain(program, database + ": " + *refused);
        return kReportNotMade;
    }

    std::string text;
    bool nothing = false;
    // Declared outside the try because the handler for a wrong password asks it for the wording.
    // When passwordFor itself throws, nothing has been assigned to it, and that handler uses the
    // exception's own text.
    run::ChosenPassword chosen;
    try {
        chosen = run::passwordFor(&password, database);
        db::Database source;
        source.Open(database, chosen.password, {.readOnly = true});
        const run::AccountReport report =
            run::AccountReport::read(source, run::AccountPurge::databaseFolderOf(database), account);
        text = json ? reportJson(report, database) : reportTable(report, database);
        nothing = foundNothing(report);
    } catch (const run::PasswordMissing& e) {
        complain(program, e.what());
        return kReportNotMade;
    } catch (const db::PasswordNeeded& e) {
        complain(program, database + ": " + chosen.refusal(e));
        return kReportNotMade;
    } catch (const std::exception& e) {
        complain(program, database + ": " + e.what());
        return kReportNotMade;
    }
    if (!printOut(text)) {
        // Copied before the message is put together, since the calls that build it may change
        // errno. Zero gives the plain "write error".
        const int error = errno;
        complain(program, "the report could not be written: "
                              + (error ? db::systemMessage(error) : std::string("write error")));
        return kReportNotMade;
    }
    return nothing ? kReportNothingFound : kReportMade;
}
