// The run fixture.
#include "tests/support/run_fixture.h"

#include "db/unicode_upper.h"
#include "tests/support/file_tree.h"


namespace testing_support {

// Sets up a run over a fresh sample database and gives tests the texts and rows to compare with
// what the run leaves. Construction writes the sample and ties the test's wait clock and fault
// devices to `purge`; `openDatabase` then has to come before a pass that reads the database.
// Server databases made along the way are noted in one list, which the destructor works off. The
// free functions work on audit text and `|`-joined rows in memory, except `addAccountRows`, which
// writes to the database.
RunFixture::RunFixture(Engine engine, const std::filesystem::path& subfolder)
    : engine_(engine), dataFolder(subfolder.empty() ? tmp.path() : tmp.path() / subfolder)
{
    dbFile_ = writeSample(dataFolder);
    purge.setWaitClock(runClock);
    purge.nextFile.setFaults(&auditFaults);
    purge.fileRemover.setFaults(&fileFaults);
}

RunFixture::~RunFixture()
{
    if (serverDatabases_.empty())
        return;
    // PostgreSQL by default refuses to drop a database that still has a session, so the fixture's
    // own connection goes first.
    purge.dbSource.Close();
    dropServerDatabases(serverDatabases_);
}

std::string RunFixture::noSuchTable(const std::string& table) const
{
    return onEngine("no such table: " + table, "relation \"" + table + "\" does not exist");
}

std::string RunFixture::noSuchColumn(const std::string& table, const std::string& column) const
{
    return onEngine("no such column: " + table + "." + column, "column \"" + column + "\" does not exist");
}

std::string RunFixture::refusingTrigger(const std::string& table, const std::string& event,
                                        const std::string& message) const
{
    // One name per table and event, such as refuse_complain_DELETE, so the same pair can be set up
    // once in a database. `message` lands inside a quoted SQL literal, on the server also a RAISE
    // format, so it must hold no single quote and no percent sign.
    const std::string name = "refuse_" + table + "_" + event;
    if (engine_ == Engine::File)
        return "CREATE TRIGGER " + name + " BEFORE " + event + " ON \"" + table + "\" BEGIN SELECT RAISE(ABORT, '" +
               message + "'); END";
    return "CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION '" + message +
           "'; END$$; CREATE TRIGGER " + name + " BEFORE " + event + " ON \"" + table +
           "\" FOR EACH ROW EXECUTE FUNCTION " + name + "()";
}

std::string RunFixture::skippingTrigger(const std::string& table, const std::string& event,
                                        const std::string& condition) const
{
    const std::string name = "skip_" + table + "_" + event;
    if (engine_ == Engine::File)
        return "CREATE TRIGGER " + name + " BEFORE " + event + " ON \"" + table + "\" WHEN " + condition +
               " BEGIN SELECT RAISE(IGNORE); END";
    // A BEFORE row trigger that returns NULL makes PostgreSQL pass over the row without an error.
    // For a DELETE, NEW is null, so the rows to let through must return OLD, or every delete would
    // be skipped.
    return "CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF " + condition +
           " THEN RETURN NULL; END IF; IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; RETURN NEW; END$$;"
           " CREATE TRIGGER " + name + " BEFORE " + event + " ON \"" + table + "\" FOR EACH ROW EXECUTE FUNCTION " +
           name + "()";
}

std::filesystem::path RunFixture::emptyServerDatabase(const std::filesystem::path& folder, const std::string& password)
{
    std::filesystem::path connectionFile = folder / "complaints.pgservice";
    // The namespace is spelled out because the bare name would find this member again. The name
    // kept here is what the destructor drops.
    serverDatabases_.push_back(testing_support::emptyServerDatabase(connectionFile, password));
    return connectionFile;
}

std::filesystem::path RunFixture::writeSample(const std::filesystem::path& folder, sample::Options options,
                                              const std::string& password)
{
    // This comes before both calls below, so that the sample is written to, and the path taken
    // from, the same new database. It replaces a connection the caller put in `options`.
    if (engine_ == Engine::Server)
        options.serverConnection = emptyServerDatabase(folder, password);
    sample::write(folder, password, options);
    return sample::databasePath(folder, options);
}

void RunFixture::openDatabase(const db::OpenOptions& options)
{
    purge.impDBFileName = dbFile().string();
    purge.impFilePath = dataFolder.string() + "/";
    purge.dbSource.Open(dbFile().string(), kTestPassword, options);
    purge.gDBOpen = true;
    // Where a choice's first backup would be: the passes hold their files there.
    purge.fileRemover.holdIn(dataFolder, dbFile().string() + ".001");
}

std::string RunFixture::audit() const { return fileBytes(auditFile()); }

std::map<std::string, std::vector<std::string>> RunFixture::snapshot() const
{
    std::vector<std::string> names;
    for (const auto& t : sample::tableShapes())
        names.push_back(t.name);
    return tablesRows(dbFile(), names);
}

std::string auditText(const std::vector<std::string>& entries)
{
    std::string text;
    for (const std::string& e : entries)
        text += e + kStamp + "\r\n\r\n";
    return text;
}

std::vector<std::string> entriesOf(const std::string& audit)
{
    // The stamp is part of the separator, so a blank line inside an entry does not split it.
    const std::string end = std::string(kStamp) + "\r\n\r\n";
    std::vector<std::string> entries;
    std::size_t from = 0;
    for (std::size_t at; (at = audit.find(end, from)) != std::string::npos; from = at + end.size())
        entries.push_back(audit.substr(from, at - from));
    // Text after the last separator becomes a marked entry, so a cut-off write shows up in a
    // comparison: "A", a separator and "B" give "A" and "<not an entry: B>". Empty text gives no
    // entries.
    if (from != audit.size())
        entries.push_back("<not an entry: " + audit.substr(from) + ">");
    return entries;
}

bool rowOfAccount(const std::string& row, const std::string& account)
{
    const auto first = row.find('|');
    const auto second = row.find('|', first + 1);
    // In "1001|Acme|D" the bars are at 4 and 9, so four characters from 5 on are compared, without
    // regard to case.
    return db::unicodeUpper(row.substr(first + 1, second - first - 1)) == db::unicodeUpper(account);
}

void addAccountRows(const std::filesystem::path& db, const std::vector<std::string>& accounts)
{
    static const char* digits = "0123456789ABCDEF";
    const bool server = isConnectionFile(db);
    int n = 0;
    std::string sql;
    for (const auto& t : sample::tableShapes()) {
        for (const std::string& a : accounts) {
            // The bytes go in as the engine's own text, whatever they are.
            std::string hex;
            // Unsigned, so a byte above 0x7F still gives an index from 0 to 15: 0xC3 becomes "C3".
            for (unsigned char c : a) {
                hex += digits[c >> 4];
                hex += digits[c & 0xF];
            }
            // Counts on across tables: with two accounts, the second table starts at n = 3, with
            // key 1003, "R-3" and "X-3".
            ++n;
            const std::string text = server ? "convert_from('\\x" + hex + "'::bytea, 'UTF8')" : "CAST(x'" + hex + "' AS TEXT)";
            sql += "INSERT INTO \"" + t.name + "\" (\"" + t.columns[0] + "\", account, opstatus, \"" + t.columns[3] +
                   "\", \"" + t.columns[4] + "\") VALUES (" + std::to_string(1000 + n) + ", " + text + ", ' ', 'R-" +
                   std::to_string(n) + "', 'X-" + std::to_string(n) + "');";
        }
    }
    executeDirect(db, sql);
}

std::vector<std::string> treatedRows(const std::vector<std::string>& rows, const std::string& account,
                                     bool flagOnly)
{
    std::vector<std::string> left;
    for (std::string row : rows) {
        if (!rowOfAccount(row, account)) {
            left.push_back(row);
        } else if (flagOnly) {
            // The status starts after the second bar: in "1001|ACME| |R-1" that is 10, and the one
            // character up to the bar at 11 becomes "D". The other fields and the order of rows
            // stay as they were.
            const auto status = row.find('|', row.find('|') + 1) + 1;
            row.replace(status, row.find('|', status) - status, "D");
            left.push_back(row);
        }
    }
    return left;
}

} // namespace testing_support
