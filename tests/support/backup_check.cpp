// Checking backups beside a database, and damaging database files for the backup's tests.
#include "tests/support/backup_check.h"

#include "tests/support/db_peek.h"
#include "tools/sample_database.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace testing_support {

namespace fs = std::filesystem;

// Spoils a database file in one of three ways, and sorts what a backup left beside a database into
// sound copies, faulty copies and other names. The sorting sets a listing of the folder against
// the names that were there before, then puts each new numbered name through three tests: a
// regular file, a passed integrity check, and the same rows as the database. The caller must
// therefore take namesIn of the folder before the backup runs. Reading and altering through the
// engine goes by way of the db_peek functions.
const char* nameOf(Damage damage)
{
    switch (damage) {
    case Damage::LastPage:
        return "the last page overwritten";
    case Damage::MiddlePage:
        return "a page in the middle overwritten";
    case Damage::SharedRoot:
        return "two tables on one root page";
    }
    return "?";
}

void damage(const fs::path& db, Damage how, const std::string& password)
{
    // This edit goes through the engine's schema table, not the file's raw bytes: cProduct's entry
    // takes the root page of Letters, and both tables then claim one page.
    if (how == Damage::SharedRoot) {
        executeDirect(db, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM "
                          "sqlite_master WHERE name = 'Letters') WHERE name = 'cProduct'",
                      password);
        return;
    }
    const auto size = static_cast<std::streamoff>(fs::file_size(db));
    constexpr std::streamoff kPage = 1024;
    if (size < 4 * kPage)
        throw std::runtime_error("too small a database to damage: " + db.string());
    // Pages count from 0: a file of 10240 bytes has ten, so LastPage gives 9 and MiddlePage 5.
    // With at least four pages neither choice can be page 0, which holds the file's header.
    const std::streamoff page = how == Damage::LastPage ? size / kPage - 1 : size / kPage / 2;
    // Opening for both reading and writing keeps the contents; binary output alone would empty the
    // file.
    std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(page * kPage + kPage / 2);
    file << "not what was written here";
    if (!file)
        throw std::runtime_error("cannot damage " + db.string());
}

std::vector<std::string> quickCheckLines(const fs::path& db, const std::string& password)
{
    std::vector<std::string> lines;
    std::stringstream report(scalar(db, "PRAGMA quick_check", password));
    for (std::string line; std::getline(report, line);)
        lines.push_back(line);
    return lines;
}

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

BackupsLeft backupsBeside(const fs::path& db, const std::set<std::string>& namesBefore, const std::string& password)
{
    std::vector<std::string> tables;
    for (const auto& t : sample::tableShapes())
        tables.push_back(t.name);
    // Read only when there is a copy to hold them against: a damaged database may not give them.
    std::optional<std::map<std::string, std::vector<std::string>>> rows;
    // The first call fills rows and later calls return it, so several copies are compared against
    // one reading.
    auto databaseRows = [&]() -> const std::map<std::string, std::vector<std::string>>& {
        if (!rows)
            rows = tablesRows(db, tables, password);
        return *rows;
    };
    const std::string numbered = db.filename().string() + ".";

    BackupsLeft left;
    for (const std::string& name : namesIn(db.parent_path())) {
        if (namesBefore.count(name))
            continue;
        // A numbered name is the database's file name, a dot and exactly three digits: beside
        // "a.db", "a.db.001" counts, while "a.db.01" and "a.db.00x" go to others.
        const bool isNumbered = name.size() == numbered.size() + 3 && name.rfind(numbered, 0) == 0
                                && name.find_first_not_of("0123456789", numbered.size()) == std::string::npos;
        if (!isNumbered) {
            left.others.insert(name);
            continue;
        }
        const fs::path file = db.parent_path() / name;
        try {
            // symlink_status does not follow a link, so a link under a numbered name is a problem
            // even where it leads to a sound copy.
            if (!fs::is_regular_file(fs::symlink_status(file)))
                left.problems.push_back(name + " is not a file");
            else if (const std::string check = integrityCheck(file, password); check != "ok")
                left.problems.push_back(std::string(name).append(" is not sound: ").append(check));
            else if (tablesRows(file, tables, password) != databaseRows())
                left.problems.push_back(name + " does not hold the database's rows");
            else
                left.whole.insert(name);
        } catch (const std::exception& e) {
            left.problems.push_back(std::string(name).append(" does not open: ").append(e.what()));
        }
    }
    return left;
}

} // namespace testing_support
