// The open database, whichever engine holds it.
#include "db/database.h"

#include "db/db_error.h"
#include "db/engine.h"

namespace db {

namespace detail {

// Passes each call on a Database to the engine held in conn_, which does the reading and writing.
// The calls that need a connection test conn_ first and throw DbError when it is null, so the
// engine is never reached through a null pointer; Path and Reached give empty text instead.
// TableShapesKept works beside this, switching the engine's keeping of table shapes on and off by
// its lifetime.
std::string columnFilledIn(std::string_view column, std::string_view table, std::string_view kind)
{
    std::string text = "The column ";
    text.append(column).append(" of table ").append(table).append(" is ").append(kind);
    return text.append(", so a run cannot set it.");
}

} // namespace detail

TableShapesKept::TableShapesKept(const std::shared_ptr<detail::Engine>& engine) noexcept : engine_(engine)
{
    if (engine)
        engine->keepTableShapes(true);
}

// The weak pointer lets the engine go while a holder still lives: after that, lock() gives null
// and nothing is switched off. Otherwise it is the engine given at construction that is told, even
// if the Database has since opened another.
TableShapesKept::~TableShapesKept()
{
    if (const auto e = engine_.lock())
        e->keepTableShapes(false);
}

Database::Database() = default;
Database::Database(std::shared_ptr<detail::Engine> engine) noexcept : conn_(std::move(engine)) {}
Database::~Database() = default;
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;

// Drops this object's share of the engine only; closing twice is harmless.
void Database::Close() noexcept { conn_.reset(); }

bool Database::IsOpen() const noexcept { return conn_ != nullptr; }

const std::string& Database::Path() const noexcept
{
    // Static because a reference is returned: a local string would be gone before the caller read
    // it.
    static const std::string none;
    return conn_ ? conn_->path() : none;
}

TableShapesKept Database::KeepTableShapes() const noexcept { return TableShapesKept(conn_); }

Recordset Database::OpenRecordset(const Query& query)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    return Recordset(conn_, conn_->select(query), query);
}

void Database::Scan(const Query& query, const std::function<void(const std::vector<Value>&)>& row)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    conn_->scan(query, row);
}

void Database::ScanEach(const std::vector<Query>& queries,
                        const std::function<void(std::size_t query, const std::vector<Value>&)>& row)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    conn_->scanEach(queries, row);
}

void Database::ScanNamed(const NamedRows& named, const std::function<void(const std::vector<Value>&)>& row)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    // Tested after the open check, so an empty key list still throws on a closed database; on an
    // open one it returns without asking the engine.
    if (!named.keys.empty())
        conn_->scanNamed(named, row);
}

std::string Database::ChangeMark()
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    return conn_->changeMark();
}

TableCheck Database::CheckTable(const std::string& table, const std::vector<std::string>& matched,
                                const std::optional<RowChange>& change)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    return conn_->checkTable(table, matched, change);
}

std::string Database::Reached() const { return conn_ ? conn_->reached() : std::string(); }

std::optional<StandbyReplay> Database::Standbys()
{
    // Throws rather than giving nullopt, which is the engine's answer when it has no standbys.
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    return conn_->standbys();
}

void Database::Execute(std::string_view sql)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    conn_->execute(sql);
}

void Database::Execute(const std::string& sql, const std::vector<Value>& params)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    conn_->execute(sql, params);
}

} // namespace db
