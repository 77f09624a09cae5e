// The keyset-driven record set.
#include "db/record_set.h"

#include "db/connection.h"

#include <array>
#include <optional>

namespace db {

using detail::Statement;

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    // The engine's own rule for names: ASCII letters without regard to case.
    if (a.size() != b.size())
        return false;
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; };
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (lower(a[k]) != lower(b[k]))
            return false;
    }
    return true;
}

// What the schema says `table` is: "table", "view", or nothing when it does not exist.
std::string schemaKind(sqlite3* h, const std::string& table)
{
    Statement s = detail::prepare(h, "SELECT type FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1"
                                     " COLLATE NOCASE");
    detail::bindValue(h, s.get(), 1, table);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW)
        return textOf(detail::columnValue(s.get(), 0));
    if (rc != SQLITE_DONE)
        detail::throwEngineError(h, rc);
    return {};
}

} // namespace

namespace detail {

// The name that reaches the engine's own row key of `table`. A real column named rowid shadows
// the key, and going by it would treat every row that shares its value; the engine offers the
// key under three names, so the first one no column has is taken.
std::string rowKeyOf(sqlite3* h, const std::string& table)
{
    const std::string kind = schemaKind(h, table);
    if (kind.empty())
        return "rowid";  // the statements then fail with the engine's "no such table"
    if (kind == "view")
        throw DbError(table + " is a view, not a table, so its rows have no key to go by.");

    std::vector<std::string> real;
    Statement info = detail::prepare(h, "PRAGMA table_info(" + quoteIdentifier(table) + ")");
    int rc;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW)
        real.push_back(textOf(detail::columnValue(info.get(), 1)));
    if (rc != SQLITE_DONE)
        detail::throwEngineError(h, rc);

    static constexpr std::array<const char*, 3> kKeyNames = {"rowid", "_rowid_", "oid"};
    const char* key = nullptr;
    for (const char* name : kKeyNames) {
        bool shadowed = false;
        for (const std::string& c : real)
            shadowed = shadowed || sameName(c, name);
        if (!shadowed) {
            key = name;
            break;
        }
    }
    if (!key)
        throw DbError("Table " + table + " has real columns named rowid, _rowid_ and oid, so its rows have no key"
                      " to go by.");

    // Only a table made without row keys lacks the name that no column has.
    sqlite3_stmt* raw = nullptr;
    const std::string probe = std::string("SELECT ") + key + " FROM " + quoteIdentifier(table);
    rc = sqlite3_prepare_v2(h, probe.c_str(), static_cast<int>(probe.size()), &raw, nullptr);
    const Statement owned(raw);
    if (rc != SQLITE_OK) {
        if (std::string_view(sqlite3_errmsg(h)).starts_with("no such column"))
            throw DbError("Table " + table + " was made without row keys (WITHOUT ROWID), so its rows have no key"
                          " to go by.");
        detail::throwEngineError(h, rc);
    }
    return key;
}

} // namespace detail

struct Recordset::State {
    std::weak_ptr<detail::Connection> connection;
    Query query;
    std::string key;            // the name that reaches the table's row key
    std::string keySql;
    // The conditions' values as bound, each upper-cased once where the condition ignores case.
    // Declared before the statements, which bind them without a copy.
    std::vector<std::string> bound;
    std::vector<std::int64_t> keys;
    std::size_t position = 0;
    std::vector<std::string> columns;
    std::vector<Value> row;     // the current row as read by its key
    bool rowLoaded = false;
    bool rowDeleted = false;
    bool editing = false;
    std::vector<std::optional<Value>> pending;  // values set since Edit
    Statement readRow;
    Statement deleteRow;
    // The last UPDATE, kept while the same columns are set: a pass saves every row the same way.
    std::string updateSql;
    Statement updateRow;

    sqlite3* db() const
    {
        auto c = connection.lock();
        if (!c)
            throw DbError(kNoDatabaseOpen);
        return c->handle.get();
    }

    bool hasCurrentRow() const { return position < keys.size() && rowLoaded && !rowDeleted; }

    void requireCurrentRow() const
    {
        if (!hasCurrentRow())
            throw DbError(kNoCurrentRecord);
    }

    int columnIndex(std::string_view name) const
    {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (sameName(columns[i], name))
                return static_cast<int>(i);
        }
        throw DbError("No column named " + std::string(name) + " in the record set of table " + query.table
                      + ".");
    }

    // Binds the selection's conditions from parameter `first` on.
    void bindConditions(sqlite3* h, sqlite3_stmt* s, int first) const
    {
        int p = first;
        for (const std::string& v : bound) {
            // Static: the value outlives every use, and each use clears its bindings afterwards.
            const int rc = sqlite3_bind_text(s, p++, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            if (rc != SQLITE_OK)
                detail::throwEngineError(h, rc);
        }
    }

    [[noreturn]] void throwVanished() const
    {
        throw DbError("The row with key " + std::to_string(keys[position]) + " of table " + query.table
                      + " was removed or changed by another user.");
    }

    void loadRow()
    {
        rowLoaded = false;
        rowDeleted = false;
        editing = false;
        row.clear();
        if (position >= keys.size())
            return;
        sqlite3* h = db();
        detail::ResetGuard guard(readRow.get());
        sqlite3_bind_int64(readRow.get(), 1, keys[position]);
        bindConditions(h, readRow.get(), 2);
        const int rc = sqlite3_step(readRow.get());
        if (rc == SQLITE_DONE)
            throwVanished();
        if (rc != SQLITE_ROW)
            detail::throwEngineError(h, rc);
        const int n = sqlite3_column_count(readRow.get());
        row.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            row.push_back(detail::columnValue(readRow.get(), i));
        rowLoaded = true;
    }

    void runChange(sqlite3* h, sqlite3_stmt* s)
    {
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE)
            detail::throwEngineError(h, rc);
        if (sqlite3_changes(h) != 1)
            throwVanished();
    }
};

Recordset::Recordset() = default;
Recordset::~Recordset() = default;
Recordset::Recordset(Recordset&&) noexcept = default;
Recordset& Recordset::operator=(Recordset&&) noexcept = default;

Recordset::Recordset(const std::shared_ptr<detail::Connection>& connection, const Query& query)
    : s_(std::make_unique<State>())
{
    s_->connection = connection;
    s_->query = query;
    sqlite3* h = s_->db();
    s_->bound = query.boundValues();

    s_->key = detail::rowKeyOf(h, query.table);
    s_->keySql = query.keySql(s_->key);
    // Prepared first, so a missing table or column fails before anything is read.
    s_->readRow = detail::prepare(h, query.rowSql(s_->key));
    const int n = sqlite3_column_count(s_->readRow.get());
    for (int i = 0; i < n; ++i)
        s_->columns.emplace_back(sqlite3_column_name(s_->readRow.get(), i));

    Statement keys = detail::prepare(h, s_->keySql);
    detail::ResetGuard guard(keys.get());
    s_->bindConditions(h, keys.get(), 1);
    int rc;
    while ((rc = sqlite3_step(keys.get())) == SQLITE_ROW)
        s_->keys.push_back(sqlite3_column_int64(keys.get(), 0));
    if (rc != SQLITE_DONE)
        detail::throwEngineError(h, rc);
    s_->position = s_->keys.size();  // no current row until MoveFirst
}

const std::string& Recordset::Sql() const noexcept
{
    static const std::string none;
    return s_ ? s_->keySql : none;
}

std::size_t Recordset::RecordCount() const noexcept { return s_ ? s_->keys.size() : 0; }

bool Recordset::Eof() const noexcept { return !s_ || s_->position >= s_->keys.size(); }

bool Recordset::IsOpen() const noexcept { return s_ != nullptr; }

void Recordset::MoveFirst()
{
    if (!s_ || s_->keys.empty())
        throw DbError(kNoCurrentRecord);
    s_->db();
    s_->position = 0;
    s_->loadRow();
}

void Recordset::MoveNext()
{
    if (!s_ || s_->position >= s_->keys.size())
        throw DbError(kNoCurrentRecord);
    s_->db();
    ++s_->position;
    s_->loadRow();
}

Value Recordset::Field(std::string_view name) const
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    return Field(s_->columnIndex(name));
}

Value Recordset::Field(int index) const
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    if (index < 0 || static_cast<std::size_t>(index) >= s_->row.size())
        throw DbError("No column " + std::to_string(index) + " in the record set of table " + s_->query.table
                      + ".");
    const auto i = static_cast<std::size_t>(index);
    if (s_->editing && s_->pending[i])
        return *s_->pending[i];
    return s_->row[i];
}

const std::vector<std::string>& Recordset::ColumnNames() const noexcept
{
    static const std::vector<std::string> none;
    return s_ ? s_->columns : none;
}

void Recordset::Edit()
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    s_->db();
    s_->editing = true;
    s_->pending.assign(s_->columns.size(), std::nullopt);
}

void Recordset::SetField(std::string_view name, Value value)
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    const auto i = static_cast<std::size_t>(s_->columnIndex(name));
    if (!s_->editing)
        throw DbError("Update or CancelUpdate without AddNew or Edit.");
    s_->pending[i] = std::move(value);
}

void Recordset::Update()
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    if (!s_->editing)
        throw DbError("Update or CancelUpdate without AddNew or Edit.");
    sqlite3* h = s_->db();
    std::string sets;
    int param = 1;
    for (std::size_t i = 0; i < s_->pending.size(); ++i) {
        if (!s_->pending[i])
            continue;
        if (!sets.empty())
            sets += ", ";
        sets += quoteIdentifier(s_->columns[i]) + " = ?" + std::to_string(param++);
    }
    if (sets.empty()) {
        s_->editing = false;
        return;
    }
    const int keyParam = param++;
    std::string sql = "UPDATE " + quoteIdentifier(s_->query.table) + " SET " + sets + " WHERE " + s_->key
                      + " = ?" + std::to_string(keyParam);
    if (!s_->query.where.empty())
        sql += " AND " + s_->query.whereSql(param);
    if (!s_->updateRow || s_->updateSql != sql) {
        s_->updateRow = detail::prepare(h, sql);
        s_->updateSql = std::move(sql);
    }
    sqlite3_stmt* st = s_->updateRow.get();
    detail::ResetGuard guard(st);
    param = 1;
    for (const auto& v : s_->pending) {
        if (v)
            detail::bindValue(h, st, param++, *v);
    }
    sqlite3_bind_int64(st, keyParam, s_->keys[s_->position]);
    s_->bindConditions(h, st, keyParam + 1);
    s_->runChange(h, st);
    for (std::size_t i = 0; i < s_->pending.size(); ++i) {
        if (s_->pending[i])
            s_->row[i] = std::move(*s_->pending[i]);
    }
    s_->editing = false;
}

void Recordset::Delete()
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    sqlite3* h = s_->db();
    if (!s_->deleteRow) {
        std::string sql = "DELETE FROM " + quoteIdentifier(s_->query.table) + " WHERE " + s_->key + " = ?1";
        if (!s_->query.where.empty())
            sql += " AND " + s_->query.whereSql(2);
        s_->deleteRow = detail::prepare(h, sql);
    }
    detail::ResetGuard guard(s_->deleteRow.get());
    sqlite3_bind_int64(s_->deleteRow.get(), 1, s_->keys[s_->position]);
    s_->bindConditions(h, s_->deleteRow.get(), 2);
    s_->runChange(h, s_->deleteRow.get());
    s_->rowDeleted = true;
    s_->editing = false;
}

void Recordset::Close() noexcept { s_.reset(); }

} // namespace db
