// The run controller, the audit file's opening and the account list.
#include "run/account_purge.h"

#include "run/account_report.h"

#include <exception>

namespace run {

namespace {

MessageBox confirmation(const char* text) { return {text, Buttons::YesNo, Answer::Yes, Icon::None}; }

// After the run's own message: one box with what went wrong with the audit file, if anything did.
void reportAuditFailure(SharedItems& items, const AuditFile& audit, const char* what) noexcept
{
    const auto& failure = audit.firstFailure();
    if (!failure)
        return;
    try {
        items.showMessage({"The audit file " + audit.path().string() + what + *failure, Buttons::Ok, Answer::Ok,
                           Icon::Exclamation});
    } catch (const std::exception&) {
    }
}

} // namespace

AccountPurge::AccountPurge(SharedItems& items, const Clock& clock, const QLocale& locale)
    : nextFile(clock, locale), items_(items)
{
}

void AccountPurge::critical(const std::string& text)
{
    items_.showMessage({text, Buttons::Ok, Answer::Ok, Icon::Critical});
}

void AccountPurge::writeControllerEntry(const std::string& text) noexcept
{
    try {
        nextFile.write(text);
    } catch (const std::exception&) {
        // Kept by the audit file; reported once the run has ended.
    }
}

void AccountPurge::endAudit() noexcept
{
    nextFile.close();
    reportAuditFailure(items_, nextFile, " is incomplete: ");
}

void AccountPurge::cmdImport_Click()
{
    if (items_.showMessage(confirmation(
            "This physically Deletes an account from the DB. Are you sure you wish to proceed?"))
        != Answer::Yes)
        return;
    if (items_.showMessage(confirmation("Last chance, Are you sure you wish to proceed?")) != Answer::Yes)
        return;

    filesLeft.clear();
    longestBatchHold = {};
    // A table the run cannot treat stops it before the first change, not at its own pass after
    // the others are done; the schema may have changed since the choice.
    if (dbSource.IsOpen() && !tablesCanBeTreated("The run was not started, nothing was changed: "))
        return;

    items_.setProgressText("Opening Audit File");
    if (!OpenAuditFile()) {
        critical("unable to Open Audit Box. Import Cancelled");
        reportAuditFailure(items_, nextFile, " could not be opened: ");
        return;
    }

    for (const PassRow& row : passTable()) {
        items_.setProgressText(row.progressText);
        if (!row.pass(*this)) {
            critical(row.failureMessage);
            writeControllerEntry(row.failureEntry);
            endAudit();
            return;
        }
    }

    critical("Account Deletion Completed");
    writeControllerEntry("Account Deletion Completed");
    endAudit();
    checkNothingLeft();
    GetSourceAccounts();
}

bool AccountPurge::tablesCanBeTreated(const std::string& context)
{
    try {
        for (const std::string& table : accountTables())
            (void)dbSource.CheckTable(table, {kAccountColumn});
        return true;
    } catch (const std::exception& e) {
        critical(context + e.what());
        return false;
    }
}

void AccountPurge::checkNothingLeft()
{
    // The keys of each pass are taken when it starts: a row another user adds or gives the account
    // after that is not treated, and the completion box alone would not say so. Read through the
    // run's own connection, and never written to the audit file, whose layout is fixed.
    try {
        const AccountReport after = AccountReport::read(dbSource, impFilePath, items_.chosenAccount());
        const Leftovers left = Leftovers::after(after, items_.flagOnly(), filesLeft);
        if (left.empty())
            return;
        items_.showMessage({left.message(items_.flagOnly()), Buttons::Ok, Answer::Ok, Icon::Exclamation});
    } catch (const std::exception& e) {
        items_.showMessage({std::string("After the run, the account could not be checked for anything left: ")
                                + e.what(),
                            Buttons::Ok, Answer::Ok, Icon::Exclamation});
    }
}

bool AccountPurge::OpenAuditFile()
{
    if (!nextFile.open(impFilePath + "Import.Aud"))
        return false;
    try {
        nextFile.write("Audit File Opened");
    } catch (const std::exception&) {
        // Still open: the first pass's entry meets the same fault and stops the run.
    }
    return true;
}

void AccountPurge::GetSourceAccounts()
{
    db::Query q;
    q.table = "ccaccnts";
    q.columns = {"account"};
    q.where.push_back({"opstatus", " ", false});
    q.orderBy = "account";
    try {
        // One read of the whole list, handed to the window in one piece: read account by account
        // and added item by item, a long list took seconds.
        std::vector<std::string> accounts;
        dbSource.Scan(q, [&accounts](const std::vector<db::Value>& row) { accounts.push_back(db::textOf(row[0])); });
        items_.setAccountList(std::move(accounts));
    } catch (const std::exception& e) {
        items_.clearAccountList();
        items_.showMessage({std::string("The account list could not be read: ") + e.what(), Buttons::Ok,
                            Answer::Ok, Icon::Exclamation});
    }
}

} // namespace run
