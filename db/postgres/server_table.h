// A table of the server as the program names it: found without regard to ASCII case, with its columns and key.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

namespace db::postgres {

class Connection;

// How the account rule reads a column's values, by the type under any domains.
enum class MatchedAs {
    Text,        // text, varchar(n): the value as stored
    Padded,      // character(n): without the blanks that pad it, as the server compares it
    CaseBlind,   // citext: the value as stored, its text compared by the rule as any other
    Integer,     // smallint, integer, bigint: the number's text
    Number,      // numeric, real, double precision: the number's text as the program shows it
    Unsupported  // any other: refused
};

struct ServerColumn {
    std::string name;   // as the server has it
    Oid type = 0;
    bool collatable = false;
    std::string typeName;  // as the server writes it, domains and all
    MatchedAs matchedAs = MatchedAs::Unsupported;
};

class ServerTable {
public:
    // Finds `table` in the search path: the exact name, else the one name equal to it apart from
    // ASCII case, as the file engine finds names. A name it does not find is kept as given, so the
    // statements fail with the server's own "does not exist". Throws DbError when more than one
    // name fits, and for a view or anything else whose rows have no key to go by.
    static ServerTable resolve(Connection& connection, const std::string& table);

    // The table as a statement names it.
    const std::string& sql() const noexcept { return sql_; }
    // The column as a statement names it, found as the table is; as given when the table has
    // none such, so the statement fails with the server's message.
    std::string columnSql(const std::string& name) const;
    // The column's description; nothing when the table has none such.
    const ServerColumn* column(const std::string& name) const;
    // The primary key's columns as statements name them; empty when the table has none, and its
    // rows go by their physical id. A table with inheritance children has the row's table first.
    const std::vector<std::string>& keySql() const noexcept { return keySql_; }
    // Whether the key's first column is the row's table (its oid), which no user shows.
    bool keyHasTable() const noexcept { return keyHasTable_; }
    // Its columns, in the table's order.
    const std::vector<ServerColumn>& columns() const noexcept { return columns_; }
    // The primary key's columns as the server names them; empty when it has none.
    const std::vector<std::string>& keyNames() const noexcept { return keyNames_; }
    // Its schema and its own name as the server has them; empty when not found.
    const std::string& schema() const noexcept { return schema_; }
    const std::string& name() const noexcept { return name_; }
    // Whether the server has the table.
    bool found() const noexcept { return found_; }
    // The table as the program names it.
    const std::string& given() const noexcept { return given_; }
    // Throws DbError naming the table, the column and its type when the account rule cannot
    // match values of that type; a column the table does not have is left to the statements.
    void checkMatchable(const std::string& column) const;

private:
    std::string given_;
    bool found_ = false;
    std::string sql_;
    std::vector<ServerColumn> columns_;
    std::vector<std::string> keySql_;
    std::vector<std::string> keyNames_;
    std::string schema_;
    std::string name_;
    bool keyHasTable_ = false;
};

} // namespace db::postgres
