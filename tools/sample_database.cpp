// The sample complaint database: twenty tables, accounts in mixed case, files beside it; on either engine.
#include "tools/sample_database.h"

#include "db/database.h"
#include "db/db_error.h"
#include "run/master_tables.h"
#include "run/note_name.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <numeric>

namespace sample {

namespace {

using db::Value;

struct AccountRows {
    std::string stored;  // as the row stores it
    int count;
    std::string status = " ";
};

// Column order is a contract with write(): its master-file rows give six values in this order
// after the key, the table's own code column being the fourth of them.
std::vector<std::string> masterColumns(const std::string& code)
{
    return {"id", "account", "opstatus", "compref", code, "description", "changed"};
}

// The match is exact, case included, and a table not listed gets the plain column name "code". The
// pointers are to string literals, so they stay valid for the whole run.
const char* masterCode(const std::string& table)
{
    static const std::vector<std::pair<std::string, const char*>> codes = {
        {"Letters", "letterref"},  {"cProdgrp", "prodgroup"},  {"cProduct", "product"},
        {"csubgrp", "subgroup"},   {"ccGroup", "compgroup"},   {"csubsafe", "subsafety"},
        {"ccSafety", "safety"},    {"compextra", "extrainfo"}, {"ccSource", "source"},
        {"cFrom", "purchfrom"},    {"cExtact", "extaction"},   {"cIntact", "intaction"},
        {"cExanals", "analysis"},  {"cManufac", "manufacturer"}, {"cSetSea2", "searchname"},
        {"cSetSear", "searchname"},
    };
    for (const auto& [t, c] : codes) {
        if (t == table)
            return c;
    }
    return "code";
}

// The first column of a shape is its integer key and the rest are text, so a shape {"id",
// "account"} gives one INTEGER PRIMARY KEY and one TEXT column. Anything added to tableShapes()
// must put its key first.
std::string createSql(const TableShape& t)
{
    std::string sql = "CREATE TABLE " + db::quoteIdentifier(t.name) + " (";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i)
            sql += ", ";
        sql += db::quoteIdentifier(t.columns[i]) + (i == 0 ? " INTEGER PRIMARY KEY" : " TEXT");
    }
    return sql + ")";
}

// No column names are listed, so values bind by position: a row must hold exactly one value per
// column, in the shape's order. Seven columns give seven question marks.
std::string insertSql(const TableShape& t)
{
    std::string sql = "INSERT INTO " + db::quoteIdentifier(t.name) + " VALUES (";
    for (std::size_t i = 0; i < t.columns.size(); ++i)
        sql += i ? ", ?" : "?";
    return sql + ")";
}

// The reference points into the static list of tableShapes() and so stays valid. An unknown name
// throws rather than giving an empty shape, which would make malformed SQL.
const TableShape& shape(const std::string& name)
{
    for (const TableShape& t : tableShapes()) {
        if (t.name == name)
            return t;
    }
    throw db::DbError("no sample table " + name);
}

// Parent folders are made first because stored names may carry a subfolder. A file already there
// is replaced. A failed open leaves the stream in a failed state, so the one test after the write
// catches that too.
void touch(const std::filesystem::path& file, const std::string& content)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    if (!out)
        throw db::DbError("cannot write " + file.string());
}

// Builds a code from the table's first three letters and a number padded to four digits: cProduct
// and 2 give "CPR-0002", while 100005 is long enough already and gives "CPR-100005". The size test
// keeps the unsigned subtraction from wrapping. Tables can share a prefix, as ccSafety and
// ccSource both give "CCS", so a code alone does not tell the table.
std::string code(const std::string& table, long n)
{
    std::string prefix = table.substr(0, 3);
    for (char& c : prefix)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string num = std::to_string(n);
    return prefix + "-" + std::string(num.size() < 4 ? 4 - num.size() : 0, '0') + num;
}

} // namespace

// Built once, on the first call, and shared after that. write() creates the tables in this order
// and takes its column counts from here, so a column added to a shape needs a value in every
// insert for that table.
const std::vector<TableShape>& tableShapes()
{
    static const std::vector<TableShape> shapes = [] {
        std::vector<TableShape> s;
        s.push_back({"Docindx", {"docid", "account", "opstatus", "compref", "doctitle", "docname", "scanned"}});
        s.push_back({"PhotoIndx",
                     {"photoid", "account", "opstatus", "compref", "phototitle", "photoname", "taken"}});
        s.push_back({"complain", {"compid", "account", "opstatus", "compRef", "title", "received", "status"}});
        s.push_back({"ccaccnts", {"accid", "account", "opstatus", "accname", "contact", "phone"}});
        for (const run::MasterTable& m : run::masterTables())
            s.push_back({m.name, masterColumns(masterCode(m.name))});
        return s;
    }();
    return shapes;
}

// These are the accounts write() inserts with a blank status, in the same order and spelling.
// OLDCO, stored with "D", is left out, and so are the bulk accounts. A change to the accounts
// there needs the same change here.
std::vector<std::string> liveAccounts() { return {"ACME", "ACME2", "bristol", "Müller", "O'Brien & Sons", "ZETA"}; }

// A relative connection file is looked for inside the folder; an absolute one is used as it
// stands.
std::filesystem::path databasePath(const std::filesystem::path& folder, const Options& options)
{
    if (options.serverConnection.empty())
        return folder / kFileName;
    return options.serverConnection.is_absolute() ? options.serverConnection : folder / options.serverConnection;
}

// Creates or opens the database, makes the tables, then adds the fixed rows followed by the bulk
// rows, all in one transaction. Files are written as their rows go in and are no part of that
// transaction, so an error on the way does not take back those already on disk.
void write(const std::filesystem::path& folder, const std::string& password, const Options& options)
{
    std::filesystem::create_directories(folder);
    const std::filesystem::path database = databasePath(folder, options);
    // With an absolute connection file this is that file's folder, which need not be `folder`.
    const std::filesystem::path beside = database.parent_path();
    db::Database d;
    // From here on the statements are ones both engines take, so the sample is the same on each.
    if (options.serverConnection.empty())
        d.Create(database.string(), password);
    else
        d.Open(database.string(), password);
    d.Execute("BEGIN");
    for (const TableShape& t : tableShapes())
        d.Execute(createSql(t));

    // Keys are given, numbered per table from 1, as the file engine would number them: a server
    // table's key has no default to take.
    std::map<std::string, std::int64_t> lastKey;
    // The caller gives the values without the key. A table's first use finds 0 in the map, so its
    // first key is 1: the seven fixed accounts take 1 to 7 and a first bulk account takes 8.
    auto insert = [&](const std::string& table, const std::vector<Value>& values) {
        std::vector<Value> row;
        row.reserve(values.size() + 1);
        row.emplace_back(++lastKey[table]);
        row.insert(row.end(), values.begin(), values.end());
        d.Execute(insertSql(shape(table)), row);
    };

    insert("ccaccnts", {"ACME", " ", "Acme Retail Ltd", "J. Smith", "0117 496 0001"});
    insert("ccaccnts", {"ACME2", " ", "Acme Wholesale", "P. Jones", "0117 496 0002"});
    insert("ccaccnts", {"bristol", " ", "Bristol Stores", "A. Khan", "0117 496 0003"});
    insert("ccaccnts", {"Müller", " ", "Müller Feinkost", "K. Müller", "+49 30 1234567"});
    insert("ccaccnts", {"O'Brien & Sons", " ", "O'Brien & Sons", "S. O'Brien", "01 555 0104"});
    insert("ccaccnts", {"ZETA", " ", "Zeta Imports", "Z. Zed", "0117 496 0006"});
    insert("ccaccnts", {"OLDCO", "D", "Old Company (closed)", "", ""});

    // Complaints in no particular order; the complaint pass treats them in reference order.
    struct Complaint {
        const char* account;
        const char* ref;
        bool notesFile;
    };
    const Complaint complaints[] = {
        {"Acme", "C0002/06", true},  {"ACME", "C0001/06", true}, {"acme", "c0003 06", false},
        {"ACME2", "C0004/06", true}, {"MÜLLER", "M-0001", true}, {"OLDCO", "C0000/05", false},
    };
    long n = 0;
    for (const Complaint& c : complaints) {
        // Values in braces are evaluated left to right, so the date sees `n` after the title has
        // raised it: the first row is "Complaint 1" received on 2006-09-21. The account is
        // compared as a std::string because comparing two char pointers would compare addresses.
        insert("complain", {c.account, c.account == std::string("OLDCO") ? "D" : " ", c.ref,
                            "Complaint " + std::to_string(++n), "2006-09-2" + std::to_string(n % 10), "Open"});
        if (options.withFiles && c.notesFile) {
            std::string name = c.ref;
            // The name is changed in place. Used as it is, the slash in "C0002/06" would make
            // touch() create a folder C0002 under Notes.
            run::Get_Name(name);
            touch(beside / "Notes" / name, std::string("Notes for complaint ") + c.ref + "\n");
        }
    }

    struct IndexRow {
        const char* account;
        const char* ref;
        const char* title;
        const char* file;  // as stored: relative, backslash-separated
        bool present;
    };
    const IndexRow docs[] = {
        {"ACME", "C0001/06", "Customer letter", "ACME\\C0001-letter.pdf", true},
        {"Acme", "C0002/06", "Till receipt", "C0002 scan.tif", true},
        {"acme", "c0003 06", "Missing scan", "missing.pdf", false},
        {"ACME2", "C0004/06", "Delivery note", "ACME2\\C0004.pdf", true},
    };
    const IndexRow photos[] = {
        {"ACME", "C0001/06", "Damaged box", "ACME\\damage-1.jpg", true},
        {"ACME", "C0002/06", "Label", "damage-2.jpg", true},
        {"müller", "M-0001", "Jar", "mueller.jpg", true},
    };
    // The row lists differ in length, so `rows` is a deduced array reference, which keeps each
    // size for the loop. A row that is not `present` still goes into the table, which gives the
    // sample an index entry whose file is missing.
    auto indexRows = [&](const std::string& table, const char* dir, const auto& rows) {
        for (const IndexRow& r : rows) {
            insert(table, {r.account, " ", r.ref, r.title, r.file, "2006-09-27"});
            if (options.withFiles && r.present) {
                std::string rel = r.file;
                // The row keeps its backslashes; only the path on disk gets slashes, so
                // "ACME\damage-1.jpg" lands in Photos/ACME.
                for (char& c : rel) {
                    if (c == '\\')
                        c = '/';
                }
                touch(beside / dir / rel, std::string(r.title) + "\n");
            }
        }
    };
    indexRows("Docindx", "ScanDocs", docs);
    indexRows("PhotoIndx", "Photos", photos);

    // Master-file rows: several accounts, stored in mixed case; none for ACME in cFrom.
    const char* acmeSpellings[] = {"ACME", "Acme", "acme"};
    const auto& masters = run::masterTables();
    for (std::size_t t = 0; t < masters.size(); ++t) {
        const std::string table = masters[t].name;
        long row = 0;
        // Callers pass code(table, row + 1) because that argument is evaluated before `row` goes
        // up here, so a row's code and reference carry the same number. A table gets at most eight
        // rows, so "C000" plus one digit keeps every reference the same length.
        auto add = [&](const std::string& account, const std::string& status, Value col4) {
            ++row;
            insert(table, {account, status, "C000" + std::to_string(row) + "/06", std::move(col4),
                           table + " entry " + std::to_string(row), "2006-09-27"});
        };
        // The table's place decides its share: places 0, 1 and 2 get one, two and three rows, then
        // it repeats. Reordering the master tables therefore changes the sample's counts.
        const int acmeRows = table == "cFrom" ? 0 : 1 + static_cast<int>(t % 3);
        for (int i = 0; i < acmeRows; ++i) {
            // One row of cProduct has no value in column 4.
            Value col4 = (table == "cProduct" && i == 1) ? Value(db::Null()) : Value(code(table, row + 1));
            // The spelling moves on with both table and row: the table at place 1 starts with
            // "Acme" and then has "acme".
            add(acmeSpellings[(t + static_cast<std::size_t>(i)) % 3], " ", std::move(col4));
        }
        add("ACME2", " ", code(table, row + 1));
        if (t % 2 == 0)
            add("Bristol", " ", code(table, row + 1));
        add(t % 2 ? "MÜLLER" : "müller", " ", code(table, row + 1));
        if (t % 4 == 0)
            add("O'Brien & Sons", " ", code(table, row + 1));
        add("OLDCO", "D", code(table, row + 1));
    }

    // The accounts table is left out, so bulk rows never add accounts. Only the first of the two
    // loops below uses this list.
    std::vector<std::string> bulkTables;
    if (options.bulkOverEveryTable)
        bulkTables = {"Docindx", "PhotoIndx", "complain"};
    for (const run::MasterTable& m : masters)
        bulkTables.push_back(m.name);
    // The option stands in both loop conditions, so just one of the loops runs. Rows are dealt out
    // in turn: 0 goes to Docindx, 1 to PhotoIndx, 2 to complain and 3 to the first master table.
    for (long i = 0; options.bulkOverEveryTable && i < options.bulkRows; ++i) {
        const std::string table = bulkTables[static_cast<std::size_t>(i) % bulkTables.size()];
        // Testing for a positive interval first avoids a remainder by zero. With an interval of
        // 100, rows 0, 100 and 200 are stored as "ACME", "Acme" and "acme"; the rows between share
        // 997 filler accounts.
        const bool ours = options.bulkEvery > 0 && i % options.bulkEvery == 0;
        const std::string account = ours ? acmeSpellings[static_cast<std::size_t>(i / options.bulkEvery) % 3]
                                         : "FILL" + std::to_string(i % 997);
        // Each ACME row that can have a file gets one, but of the others only rows 1, 1001, 2001
        // and so on, which keeps the number of files down in a large run.
        const bool withFile = options.withFiles && (ours || i % 1000 == 1);
        const std::string number = std::to_string(i);
        if (table == "Docindx" || table == "PhotoIndx") {
            const bool docs = table == "Docindx";
            const std::string name = (ours ? "ACME\\b" : "other\\b") + number + (docs ? ".pdf" : ".jpg");
            insert(table, {account, " ", "B" + number + "/06", "Bulk " + number, name, "2006-09-28"});
            if (withFile) {
                std::string rel = name;
                std::replace(rel.begin(), rel.end(), '\\', '/');
                touch(beside / (docs ? "ScanDocs" : "Photos") / rel, "bulk " + number + "\n");
            }
        } else if (table == "complain") {
            // Eleven characters, so each reference has a notes name of its own.
            std::string ref = "B" + std::string(number.size() < 7 ? 7 - number.size() : 0, '0') + number + "/06";
            insert(table, {account, " ", ref, "Bulk complaint " + number, "2006-09-28", "Open"});
            if (withFile) {
                // This must follow the insert, since it turns `ref` itself into the file name and
                // the row needs the reference.
                run::Get_Name(ref);
                touch(beside / "Notes" / ref, "Notes " + number + "\n");
            }
        } else {
            // Starting at 100000 keeps bulk codes apart from the fixed rows' codes, which end in
            // single-digit numbers.
            insert(table, {account, " ", "B" + number, code(table, 100000 + i), "bulk row " + number, "2006-09-28"});
        }
    }
    // Here the chosen rows all carry one spelling, kBulkAccount, and no files are written.
    for (long i = 0; !options.bulkOverEveryTable && i < options.bulkRows; ++i) {
        const std::string table = masters[static_cast<std::size_t>(i) % masters.size()].name;
        const std::string account =
            (options.bulkEvery > 0 && i % options.bulkEvery == 0) ? kBulkAccount : "FILL" + std::to_string(i % 997);
        insert(table, {account, " ", "B" + std::to_string(i), code(table, 100000 + i),
                       "bulk row " + std::to_string(i), "2006-09-28"});
    }
    // A step prime to the count visits every number once, out of order.
    const long step = std::gcd(7919L, options.bulkAccounts) == 1 ? 7919 : 1;
    for (long i = 0; i < options.bulkAccounts; ++i) {
        const long n = (i * step) % options.bulkAccounts;
        std::string number = std::to_string(n);
        number.insert(0, number.size() < 7 ? 7 - number.size() : 0, '0');
        // Every third number is in lower case: 3 gives "bulk0000003" and 4 gives "BULK0000004".
        insert("ccaccnts", {(n % 3 ? "BULK" : "bulk") + number, " ", "Bulk account " + number, "", ""});
    }
    // The rows become permanent only here, so the commit has to come before the close.
    d.Execute("COMMIT");
    d.Close();
}

} // namespace sample
