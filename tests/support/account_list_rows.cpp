// The account list's awkward rows and the account-by-account reading.
#include "tests/support/account_list_rows.h"

#include "tests/support/db_peek.h"

namespace testing_support {

namespace {

struct AccountRow {
    const char* account;  // as an SQL expression
    const char* status;
    const char* onServer = nullptr;  // the server's expression where it differs; "" where it has none
};

// Each live one must be listed as stored, once, in its place; the others not at all.
const AccountRow kRows[] = {
    {"CAST(x'c4434d45' AS TEXT)", "' '", ""},  // not UTF-8, shows as "\uFFFDCME"
    {"CAST(x'c5434d45' AS TEXT)", "' '", ""},  // the same shown text, other bytes
    {"CAST(x'ff' AS TEXT)", "' '", ""},
    {"'Mu' || char(776) || 'ller'", "' '", "'Mu' || chr(776) || 'ller'"},  // "Müller" decomposed beside the sample's composed one
    {"'MÜLLER'", "' '"},
    {"'müller'", "' '"},
    {"NULL", "' '"},
    {"''", "' '"},
    {"' '", "' '"},
    {"' ACME'", "' '"},
    {"'acme'", "' '"},
    {"'Acme'", "' '"},
    {"'ACME'", "' '"},                         // the same account twice
    {"'zeta'", "' '"},
    {"42", "' '"},
    {"4.5", "' '"},
    {"x'5a45544131'", "' '", "'ZETA1'"},       // a blob holding "ZETA1"
    {"'FLAGGED'", "'D'"},
    {"'LOWERFLAG'", "'d'"},
    {"'NOSTATUS'", "NULL"},
    {"'EMPTYSTATUS'", "''"},
    {"'TWOSPACES'", "'  '"},
};

} // namespace

void addAccountListRows(const std::filesystem::path& db, int generated)
{
    const bool server = isConnectionFile(db);
    std::string sql = "BEGIN;";
    int key = 1000;  // after the sample's own rows
    auto insert = [&](const std::string& account, const std::string& status) {
        sql += "INSERT INTO ccaccnts (accid, account, opstatus) VALUES (" + std::to_string(++key) + ", " + account +
               ", " + status + ");";
    };
    for (const AccountRow& r : kRows) {
        const char* account = server && r.onServer ? r.onServer : r.account;
        if (*account)
            insert(account, r.status);
    }
    for (int i = 0; i < generated; ++i) {
        // Out of order, every third in lower case, so the engine's order is the list's.
        const int n = (i * 7919) % generated;
        insert(std::string("'") + (n % 3 ? "L" : "l") + std::to_string(100000 + n) + "'", "' '");
    }
    executeDirect(db, sql + "COMMIT;");
}

std::vector<std::string> accountsOneByOne(db::Database& database)
{
    db::Query q;
    q.table = "ccaccnts";
    q.columns = {"account"};
    q.where.push_back({"opstatus", " ", false});
    q.orderBy = "account";
    db::Recordset rs = database.OpenRecordset(q);
    std::vector<std::string> accounts;
    if (rs.RecordCount() > 0) {
        rs.MoveFirst();
        while (!rs.Eof()) {
            accounts.push_back(db::textOf(rs.Field("account")));
            rs.MoveNext();
        }
    }
    return accounts;
}

} // namespace testing_support
