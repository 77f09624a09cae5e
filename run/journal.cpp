// The run's line in the system's journal.
#include "run/journal.h"

#include "run/account_purge.h"
#include "run/shown_text.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <exception>

namespace run {

namespace {

// A stored text can be of any length; the line keeps this much of each, at a character's end.
constexpr std::size_t kMostShown = 200;

} // namespace

std::string journalField(const std::string& name, const std::string& text)
{
    std::string escaped;
    for (const char ch : text) {
        if (ch == '\\')
            escaped += "\\x5C";
        else if (ch == '"')
            escaped += "\\x22";
        else
            escaped += ch;
    }
    std::string shown = shownText(escaped);
    if (shown.size() <= kMostShown)
        return " " + name + "=\"" + shown + "\"";
    std::size_t end = kMostShown;
    // Never inside a character's bytes, nor inside an escape.
    while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80)
        --end;
    if (const std::size_t slash = shown.rfind('\\', end); slash != std::string::npos && end - slash < 10)
        end = slash;
    return " " + name + "=\"" + shown.substr(0, end) + "\" " + name + "Cut=" + std::to_string(text.size());
}

std::string journalPath(const std::string& path)
{
    if (path.empty())
        return path;
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    return ec ? path : full.lexically_normal().string();
}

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
    // The outcome first, where a reader of the journal looks.
    std::string line = std::string("run outcome=") + outcomeName(run.outcome);
    if (run.ranToTheEnd()) {
        if (run.leftovers)
            line += run.leftovers->empty() ? " check=nothingLeft" : " check=left";
        else
            line += " check=notMade";
    }
    if (!run.failedPass.empty())
        line += journalField("failedPass", run.failedPass);
    line += journalField("user", user) + journalField("database", journalPath(run.database))
            + (run.server.empty() ? "" : journalField("server", run.server)) + journalField("account", run.account)
            + " mode=" + (run.flagOnly ? "flag" : "delete") + " rows=" + std::to_string(run.rowsTotal())
            + " rowsPerTable=" + perTable + " filesRemoved=" + std::to_string(run.filesRemoved)
            + journalField("backup", run.backup);
    return line;
}

void SystemJournal::record(const RunSummary& run) noexcept
{
    try {
        recordLine(journalLine(run, currentUser()),
                   run.ranToTheEnd() || run.outcome == RunOutcome::Declined);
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
