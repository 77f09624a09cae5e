// The run's line in the system's journal.
#include "run/journal.h"

#include "run/account_purge.h"
#include "run/shown_text.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <exception>

namespace run {

std::string journalQuoted(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : shownText(text)) {
        if (ch == '"')
            out += "\\x22";
        else
            out += ch;
    }
    return out + "\"";
}

namespace {

std::string quoted(const std::string& text) { return journalQuoted(text); }

} // namespace

std::string currentUser()
{
    const uid_t uid = ::geteuid();
    std::array<char, 4096> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    const std::string number = std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return std::string(found->pw_name) + "(" + number + ")";
    return "(" + number + ")";
}

std::string journalLine(const RunSummary& run, const std::string& user)
{
    std::string perTable;
    for (const TableCount& t : run.tables)
        perTable += (perTable.empty() ? "" : ",") + t.table + ":" + std::to_string(t.rows);
    std::string line = "run user=" + quoted(user) + " database=" + quoted(run.database)
                       + " account=" + quoted(run.account) + " mode=" + (run.flagOnly ? "flag" : "delete")
                       + " rows=" + std::to_string(run.rowsTotal()) + " rowsPerTable=" + perTable
                       + " filesRemoved=" + std::to_string(run.filesRemoved) + " backup=" + quoted(run.backup)
                       + " outcome=" + outcomeName(run.outcome);
    if (!run.failedPass.empty())
        line += " failedPass=" + quoted(run.failedPass);
    if (run.outcome == RunOutcome::Completed) {
        if (run.leftovers)
            line += run.leftovers->empty() ? " check=nothingLeft" : " check=left";
        else
            line += " check=notMade";
    }
    return line;
}

void SystemJournal::record(const RunSummary& run) noexcept
{
    try {
        recordLine(journalLine(run, currentUser()),
                   run.outcome == RunOutcome::Completed || run.outcome == RunOutcome::Declined);
    } catch (const std::exception&) {
        // Nothing to write the line with: the audit file still has the run.
    }
}

void SystemJournal::recordLine(const std::string& line, bool fine) noexcept
{
    // Opened and closed around the line: the program writes one a run, and keeps no socket open
    // for it meanwhile.
    ::openlog("purgewell", LOG_PID, LOG_USER);
    ::syslog(fine ? LOG_NOTICE : LOG_ERR, "%s", line.c_str());
    ::closelog();
}

Journal& systemJournal()
{
    static SystemJournal journal;
    return journal;
}

} // namespace run
