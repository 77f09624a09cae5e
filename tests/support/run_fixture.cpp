// The run fixture.
#include "tests/support/run_fixture.h"

#include "db/unicode_upper.h"

#include <fstream>
#include <sstream>

namespace testing_support {

RunFixture::RunFixture() : RunFixture(std::filesystem::path()) {}

RunFixture::RunFixture(const std::filesystem::path& subfolder)
    : dataFolder(subfolder.empty() ? tmp.path() : tmp.path() / subfolder)
{
    sample::write(dataFolder, kTestPassword);
}

void RunFixture::openDatabase(const db::OpenOptions& options)
{
    items.dbFile = dbFile().string();
    purge.impFilePath = dataFolder.string() + "/";
    purge.dbSource.Open(dbFile().string(), kTestPassword, options);
    purge.gDBOpen = true;
}

std::string RunFixture::audit() const
{
    std::ifstream in(auditFile(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    const std::string end = std::string(kStamp) + "\r\n\r\n";
    std::vector<std::string> entries;
    std::size_t from = 0;
    for (std::size_t at; (at = audit.find(end, from)) != std::string::npos; from = at + end.size())
        entries.push_back(audit.substr(from, at - from));
    if (from != audit.size())
        entries.push_back("<not an entry: " + audit.substr(from) + ">");
    return entries;
}

bool rowOfAccount(const std::string& row, const std::string& account)
{
    const auto first = row.find('|');
    const auto second = row.find('|', first + 1);
    return db::unicodeUpper(row.substr(first + 1, second - first - 1)) == db::unicodeUpper(account);
}

void addAccountRows(const std::filesystem::path& db, const std::vector<std::string>& accounts)
{
    static const char* digits = "0123456789ABCDEF";
    int n = 0;
    std::string sql;
    for (const auto& t : sample::tableShapes()) {
        for (const std::string& a : accounts) {
            // The bytes go in as the engine's own text, whatever they are.
            std::string hex;
            for (unsigned char c : a) {
                hex += digits[c >> 4];
                hex += digits[c & 0xF];
            }
            ++n;
            sql += "INSERT INTO " + t.name + " (account, opstatus, " + t.columns[3] + ", " + t.columns[4]
                   + ") VALUES (CAST(x'" + hex + "' AS TEXT), ' ', 'R-" + std::to_string(n) + "', 'X-"
                   + std::to_string(n) + "');";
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
            const auto status = row.find('|', row.find('|') + 1) + 1;
            row.replace(status, row.find('|', status) - status, "D");
            left.push_back(row);
        }
    }
    return left;
}

} // namespace testing_support
