// Printing the account report as an aligned table or as JSON.
#include "app/report_output.h"

#include "run/shown_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <vector>

namespace {

// Turns a finished account report into text, reading neither the database nor the folders itself.
// For the table, the account, path, file names and complaint references are escaped first and
// measured afterwards, so the columns fit what is printed; the JSON takes the same texts
// unescaped. Both forms choose a file's state by the same order of tests and take their sums from
// the report's totals. The test for an empty report also decides the command's exit status.
std::string shown(const std::string& text) { return run::shownText(text); }

// Counts code points, not bytes or UTF-16 units. "Müller" is 7 bytes in UTF-8 but 6 code points,
// so padding by bytes would leave its column one short. Text that needs escaping must be escaped
// before it comes here, because escapes change the width.
std::size_t widthOf(const std::string& shownText)
{
    return static_cast<std::size_t>(QString::fromUtf8(shownText.data(), static_cast<qsizetype>(shownText.size()))
                                        .toUcs4()
                                        .size());
}

enum class Align { Left, Right };

// Rows of cells in columns two spaces apart, the first row a heading; no trailing spaces.
std::string columns(const std::vector<std::vector<std::string>>& rows, const std::vector<Align>& align)
{
    // The first pass finds the widest cell of each column, the heading included, and the second
    // pads to it. No row may have more cells than align has entries, since both vectors are
    // indexed by cell without a check. Under the heading "Live" a right-aligned 12 becomes two
    // spaces and 12.
    std::vector<std::size_t> width(align.size(), 0);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], widthOf(row[i]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Cannot go below zero: the width is the maximum over these same cells.
            const std::string pad(width[i] - widthOf(row[i]), ' ');
            if (i > 0)
                line += "  ";
            line += align[i] == Align::Right ? pad + row[i] : row[i] + pad;
        }
        // Padding of a left-aligned last column, or an empty last cell, leaves blanks at the end.
        // For a line of blanks alone the search gives npos, npos + 1 wraps to 0, and the whole
        // line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }
    return out;
}

// The first test that holds wins, so a file named by an earlier row is shown as such whatever else
// is true of it. stateKey has to keep the same order, or the table and the JSON would disagree
// about a file.
std::string stateText(const run::ReportFile& f)
{
    if (f.namedAbove)
        return "named above";
    if (f.otherAccount)
        return "kept: account " + shown(*f.otherAccount) + " names it";
    if (f.present())
        return "present";
    if (f.refused())
        return "refused: " + run::refusalText(f.outcome);
    return "missing";
}

// These words are part of the JSON's layout and are listed in the help of purgewell-report, so
// renaming one can break a script.
const char* stateKey(const run::ReportFile& f)
{
    if (f.namedAbove)
        return "namedAbove";
    if (f.otherAccount)
        return "namedByAnother";
    if (f.present())
        return "present";
    return f.refused() ? "refused" : "missing";
}

// There is no default case, so a compiler that checks switches over enums can point out a new
// outcome that has no key here. reportJson asks for a key just when the file is refused.
const char* reasonKey(run::StoredOutcome outcome)
{
    switch (outcome) {
    case run::StoredOutcome::Climbing:
        return "climbing";
    case run::StoredOutcome::Absolute:
        return "absolute";
    case run::StoredOutcome::ThroughSymlink:
        return "throughSymlink";
    case run::StoredOutcome::NotRegularFile:
        return "notRegularFile";
    case run::StoredOutcome::NotAName:
        return "notAName";
    case run::StoredOutcome::Removable:
    case run::StoredOutcome::Missing:
        break;
    }
    return "";
}

// The length is passed along, so a zero byte inside a stored text does not cut it short.
QString json(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

} // namespace

// Flagged rows count as found, and so does a file entry whose file is missing or refused.
// printAccountReport turns a true result into status 4.
bool foundNothing(const run::AccountReport& report)
{
    const run::ReportTotals t = report.totals();
    return t.live == 0 && t.flagged == 0 && report.files.empty();
}

std::string reportTable(const run::AccountReport& report, const std::string& databasePath)
{
    std::string out = "Account " + shown(report.account) + " in " + shown(databasePath) + "\n\n";

    std::vector<std::vector<std::string>> tables{{"Table", "Live", "Flagged"}};
    const run::ReportTable* accounts = nullptr;
    std::string noKey;
    for (const run::ReportTable& t : report.tables) {
        tables.push_back({t.table, std::to_string(t.live), std::to_string(t.flagged)});
        // Holds for a table where a run treats fewer rows than the account has: with 2 live, 1
        // flagged and 1 treated, the line below speaks of the first of 3 rows. The pointer goes
        // into the caller's report, which outlives this function.
        if (t.treated < t.live + t.flagged)
            accounts = &t;
        if (t.noKey)
            noKey += (noKey.empty() ? "" : ", ") + t.table;
    }
    out += columns(tables, {Align::Left, Align::Right, Align::Right});
    if (accounts)
        out += "A run takes only the first of the account's " + std::to_string(accounts->live + accounts->flagged)
               + " rows in " + accounts->table + ".\n";
    if (!noKey.empty())
        out += "Without a primary key (rows go by their physical place): " + noKey
               + ". Another user's change of one of the account's rows there stops a run.\n";

    out += "\n";
    if (report.files.empty()) {
        out += "Files a delete run removes: none\n";
    } else {
        out += "Files a delete run removes (a flag-only run leaves them all alone)\n";
        std::vector<std::vector<std::string>> files{{"Folder", "Name", "Size", "State", "Complaint"}};
        // Every row gets all five cells, with an empty one for a size or complaint that does not
        // apply, so later cells stay under their headings.
        for (const run::ReportFile& f : report.files)
            files.push_back({f.folder, shown(f.name), f.present() ? std::to_string(f.size) : "", stateText(f),
                             f.reference ? shown(*f.reference) : ""});
        out += columns(files, {Align::Left, Align::Left, Align::Right, Align::Left, Align::Left});
    }

    const run::ReportTotals t = report.totals();
    out += "\nTotals\n";
    // These two rows have no heading; columns treats them like any others, padding "Rows" to the
    // width of "Files". Files kept for another account are mentioned when there are some, while
    // the JSON always carries that count.
    out += columns({{"Rows", std::to_string(t.live) + " live, " + std::to_string(t.flagged) + " flagged"},
                    {"Files", std::to_string(t.present) + " present (" + std::to_string(t.presentBytes) + " bytes), "
                                  + std::to_string(t.missing) + " missing, " + std::to_string(t.refused)
                                  + " refused, " + std::to_string(t.namedAbove) + " named above"
                                  + (t.namedByAnother ? ", " + std::to_string(t.namedByAnother)
                                                            + " kept as another account names them"
                                                      : std::string())}},
                   {Align::Left, Align::Left});
    if (foundNothing(report))
        out += "\nNothing of the account was found: no row in any of the twenty tables, no file.\n";
    return out;
}

std::string reportJson(const run::AccountReport& report, const std::string& databasePath)
{
    QJsonArray tables;
    for (const run::ReportTable& t : report.tables) {
        // QJsonValue has a constructor for qint64 but none for unsigned types, so the casts settle
        // which one is used.
        tables.append(QJsonObject{{"table", json(t.table)},
                                  {"live", static_cast<qint64>(t.live)},
                                  {"flagged", static_cast<qint64>(t.flagged)},
                                  {"treated", static_cast<qint64>(t.treated)},
                                  {"noKey", t.noKey}});
    }
    QJsonArray files;
    for (const run::ReportFile& f : report.files) {
        QJsonObject o{{"pass", json(f.pass)}, {"folder", json(f.folder)}, {"name", json(f.name)},
                      {"state", stateKey(f)}};
        // The optional members are left out, not set to null, so a script has to test for them.
        // Size and reason go by present() and refused() themselves, not by the state chosen above.
        if (f.reference)
            o.insert("complaint", json(*f.reference));
        if (f.present())
            o.insert("size", static_cast<qint64>(f.size));
        if (f.otherAccount)
            o.insert("otherAccount", json(*f.otherAccount));
        if (f.refused())
            o.insert("reason", reasonKey(f.outcome));
        files.append(o);
    }
    const run::ReportTotals t = report.totals();
    const QJsonObject totals{{"live", static_cast<qint64>(t.live)},
                             {"flagged", static_cast<qint64>(t.flagged)},
                             {"present", static_cast<qint64>(t.present)},
                             {"bytes", static_cast<qint64>(t.presentBytes)},
                             {"missing", static_cast<qint64>(t.missing)},
                             {"refused", static_cast<qint64>(t.refused)},
                             {"namedAbove", static_cast<qint64>(t.namedAbove)},
                             {"namedByAnother", static_cast<qint64>(t.namedByAnother)}};
    // QJsonObject keeps its keys sorted, so the output runs account, database, files, format and
    // so on, whatever the order here. The arrays keep the order of the report.
    const QJsonObject root{{"format", kReportFormat},
                           {"database", json(databasePath)},
                           {"account", json(report.account)},
                           {"tables", tables},
                           {"files", files},
                           {"totals", totals}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}
