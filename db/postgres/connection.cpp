// The connection to a database server: made through a connection file, made again when lost, its
// statements prepared once and run, its transactions; and the errors it gives.
#include "db/postgres/connection.h"

#include "db/database.h"
#include "db/db_error.h"
#include "db/postgres/placeholders.h"
#include "db/postgres/postgres.h"
#include "db/postgres/server_table.h"
#include "db/postgres/server_values.h"

namespace db::postgres {

namespace {

// One line, as the audit file's entries are: each line break and the indent after it become one
// space; the text's own spaces stay as they are.
std::string oneLine(const std::string& text)
{
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') {
            line += text[i];
            continue;
        }
        while (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r' || text[i + 1] == '\t' || text[i + 1] == ' '))
            ++i;
        line += ' ';
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

} // namespace

std::string messageOf(PGconn* c) { return oneLine(c ? PQerrorMessage(c) : "out of memory"); }

void throwServerError(PGconn* c, const PGresult* r)
{
    // The server's own words, without the severity, position and context lines around them.
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (!primary || !*primary)
        throw DbError(messageOf(c));
    std::string text = primary;
    if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL); detail && *detail)
        text += " (" + std::string(detail) + ")";
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    throw DbError(oneLine(text), 0, state ? state : "");
}

namespace {

// A server that does not answer must not hang the window for ever.
constexpr const char* kConnectTimeoutSeconds = "10";

} // namespace

ConnectionSettings::ConnectionSettings(const ServiceFile& file, const std::string& password)
{
    for (const auto& [k, v] : file.settings) {
        if (k == "client_encoding")
            continue;
        keys_.push_back(k);
        vals_.push_back(v);
    }
    if (file.value("connect_timeout").empty()) {
        keys_.emplace_back("connect_timeout");
        vals_.emplace_back(kConnectTimeoutSeconds);
    }
    // Texts come and go as UTF-8 whatever the server keeps, as the file engine's do. Said at the
    // start, where a pooler takes it over for every server session it hands this client.
    keys_.emplace_back("client_encoding");
    vals_.emplace_back("UTF8");
    if (file.value("application_name").empty()) {
        keys_.emplace_back("application_name");
        vals_.emplace_back("purgewell");
    }
    if (!password.empty()) {
        keys_.emplace_back("password");
        vals_.push_back(password);
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        keywords_.push_back(keys_[i].c_str());
        values_.push_back(vals_[i].c_str());
    }
    keywords_.push_back(nullptr);
    values_.push_back(nullptr);
}

std::shared_ptr<Connection> Connection::open(const std::string& path, const ServiceFile& file,
                                             const std::string& password, const OpenOptions& options)
{
    refuseServerFromService(path, file);
    const ConnectionSettings settings(file, password);
    Handle handle(PQconnectdbParams(settings.keywords(), settings.values(), 0));
    if (!handle || PQstatus(handle.get()) != CONNECTION_OK) {
        // Without a password of ours the library looked in its own files; the user is told where.
        if (handle && password.empty() && PQconnectionNeedsPassword(handle.get()))
            throw PasswordNeeded(messageOf(handle.get())
                                 + " (the server asks for a password, and neither libpq's password file, PGPASSFILE"
                                   " else ~/.pgpass, nor a service PGSERVICE names holds one for this server,"
                                   " database and user)");
        throw DbError(messageOf(handle.get()));
    }
    auto connection = std::make_shared<Connection>(std::move(handle), path, options.busyTimeoutMs, options.readOnly);
    connection->refuseReadOnly();
    return connection;
}

std::string Connection::beginSql(bool readOnly) const
{
    // A lock held by another user is waited for as long as the file engine waits, then fails.
    return std::string(readOnly || readOnly_ ? "BEGIN READ ONLY" : "BEGIN") + "; SET LOCAL lock_timeout = "
           + std::to_string(lockWaitMs_);
}

Connection::OwnTransaction::OwnTransaction(Connection& connection, bool readOnly) : connection_(connection)
{
    if (PQtransactionStatus(connection.handle()) != PQTRANS_IDLE)
        return;
    connection.beginTransaction(readOnly);
    began_ = true;
}

Connection::OwnTransaction::~OwnTransaction()
{
    if (began_)
        connection_.rollback();
}

void Connection::OwnTransaction::end()
{
    if (!began_)
        return;
    began_ = false;
    connection_.commit();
}

void Connection::refuseReadOnly()
{
    if (readOnly_)
        return;
    // A standby, or a session whose transactions are read-only by default, would refuse the
    // first change only after the backup and the first pass's reads.
    const Result r(PQexec(handle_.get(), "SELECT pg_catalog.pg_is_in_recovery(),"
                                         " pg_catalog.current_setting('transaction_read_only')::pg_catalog.bool"));
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1)
        fail(r.get());
    const bool standby = std::string_view(PQgetvalue(r.get(), 0, 0)) == "t";
    if (!standby && std::string_view(PQgetvalue(r.get(), 0, 1)) != "t")
        return;
    PGconn* h = handle_.get();
    throw DbError(std::string("The database server ") + PQhost(h) + " (port " + PQport(h) + ", database " + PQdb(h)
                  + ") is read-only"
                  + (standby ? " (a standby in recovery)" : " (its sessions' transactions are read-only)")
                  + ": nothing could be changed there.");
}

void Connection::keepTableShapes(bool keep) noexcept
{
    shapesKept_ += keep ? 1 : -1;
    if (shapesKept_ == 0)
        shapes_.clear();
}

ServerTable Connection::table(const std::string& name)
{
    if (shapesKept_ == 0)
        return ServerTable::resolve(*this, name);
    const auto found = shapes_.find(name);
    if (found != shapes_.end())
        return found->second;
    return shapes_.emplace(name, ServerTable::resolve(*this, name)).first->second;
}

void Connection::reconnectIfLost()
{
    PGconn* h = handle_.get();
    const PGTransactionStatusType transaction = PQtransactionStatus(h);
    if (transaction == PQTRANS_INTRANS || transaction == PQTRANS_INERROR)
        return;
    if (!suspect_ && PQstatus(h) == CONNECTION_OK)
        return;
    reconnect();
}

void Connection::reconnect()
{
    PGconn* h = handle_.get();
    PQreset(h);
    if (PQstatus(h) != CONNECTION_OK)
        throw DbError(messageOf(h));
    suspect_ = false;
    // The server may be another one now.
    shapes_.clear();
    refuseReadOnly();
}

void Connection::beginTransaction(bool readOnly, const std::string& settings)
{
    const std::string sql = beginSql(readOnly) + settings;
    const Result r(PQexec(handle_.get(), sql.c_str()));
    if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK)
        return;
    // A refusal by the server itself leaves the session as it was; anything else means it is gone:
    // the library's own failure, or the server ending the session (operator intervention, 57P).
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    const bool sessionEnded = !state || std::string_view(state).starts_with("57P")
                              || std::string_view(state).starts_with("08");
    if (PQstatus(handle_.get()) == CONNECTION_OK && !sessionEnded) {
        if (PQtransactionStatus(handle_.get()) != PQTRANS_IDLE)
            rollback();
        fail(r.get());
    }
    // The library finds a session the server cut (a restart, its idle_session_timeout) only once
    // something is sent: this is the first thing sent since the last transaction.
    reconnect();
    send(sql);
}

void Connection::fail(const PGresult* r)
{
    if (!r || !PQresultErrorField(r, PG_DIAG_SQLSTATE))
        suspect_ = true;
    throwServerError(handle_.get(), r);
}

// For tools and tests that build databases: as given, with any transactions of its own. Its text
// may hold several statements, so it is never sent twice: a session the server cut is found first,
// by an empty statement.
void Connection::execute(std::string_view sql)
{
    reconnectIfLost();
    if (PQtransactionStatus(handle_.get()) == PQTRANS_IDLE) {
        const Result probe(PQexec(handle_.get(), ""));
        if (!probe || PQresultStatus(probe.get()) != PGRES_EMPTY_QUERY)
            reconnect();
    }
    send(sql);
}

void Connection::send(std::string_view sql)
{
    const std::string text(sql);
    const Result r(PQexec(handle_.get(), text.c_str()));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail(r.get());
}

std::shared_ptr<detail::Engine> open(const std::string& path, const std::string& password, const OpenOptions& options)
{
    return Connection::open(path, readServiceFile(path), password, options);
}

} // namespace db::postgres

namespace db::postgres {

// A batch on the server: its rows are locked as it reads them (FOR UPDATE, FOR SHARE), and every
// statement waits for a lock at most the lock wait.
void Connection::begin()
{
    reconnectIfLost();
    beginTransaction(false);
}

void Connection::mark() { send("SAVEPOINT purgewell_batch"); }

void Connection::undoToMark() { send("ROLLBACK TO SAVEPOINT purgewell_batch"); }

void Connection::commit()
{
    const Result r(PQexec(handle_.get(), "COMMIT"));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK) {
        // A transaction that failed inside answers COMMIT with ROLLBACK, and no error.
        if (std::string_view(PQcmdStatus(r.get())) != "COMMIT")
            throw DbError("The server rolled the changes back instead of saving them.");
        return;
    }
    // The library's own failure, not the server's answer: the COMMIT may have reached it.
    if (!r || !PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) || PQstatus(handle_.get()) != CONNECTION_OK) {
        suspect_ = true;
        throw CommitInDoubt("The connection was lost while the server was saving the last changes, so whether they were"
                      " saved is not known; a second run settles it (" + messageOf(handle_.get()) + ")");
    }
    fail(r.get());
}

void Connection::rollback() noexcept
{
    PGconn* h = handle_.get();
    if (PQstatus(h) != CONNECTION_OK || PQtransactionStatus(h) == PQTRANS_IDLE)
        return;
    const Result r(PQexec(h, "ROLLBACK"));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        suspect_ = true;
}

void Connection::scanNamed(const NamedRows& named, const std::function<void(const std::vector<Value>&)>& row)
{
    const ServerTable table = this->table(named.table);
    std::string cols;
    for (const std::string& c : named.columns)
        cols += (cols.empty() ? "" : ", ") + table.columnSql(c);
    const std::string value = table.columnSql(named.column) + "::pg_catalog.text";
    std::string key;
    std::vector<std::string> keys = named.keys;
    if (named.key == NameKey::LastStep) {
        key = "pg_catalog.regexp_replace(pg_catalog.translate(" + value + ", pg_catalog.chr(92), '/'), '^.*/', '')";
    } else {
        // The notes name without its full stop: every character but an ASCII letter or digit as '-'.
        key = "pg_catalog.regexp_replace(pg_catalog.rpad(pg_catalog.left(" + value
              + ", 11), 11), '[^0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz]', '-', 'g')";
        for (std::string& k : keys) {
            if (k.size() > 8 && k[8] == '.')
                k.erase(8, 1);
        }
    }
    std::string where = key + " = ANY($1::pg_catalog.text[])";
    std::vector<Param> params{arrayLiteral(keys)};
    if (named.changedSince) {
        // A row changed since the mark carries as its xmin the mark's oldest running transaction
        // or a newer one; only those rows pay for the key. An old row's xmin wrapped around may
        // read as newer, which only lets it through.
        where = "CASE WHEN pg_catalog.age(xmin) <= pg_catalog.age($2::pg_catalog.xid) THEN " + where + " ELSE false END";
        params.emplace_back(*named.changedSince);
    }
    const std::string sql = "SELECT " + cols + " FROM " + table.sql() + " WHERE " + where;
    const Result r = run(sql, params);
    std::vector<Value> values(named.columns.size());
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        for (std::size_t c = 0; c < values.size(); ++c)
            values[c] = valueAt(r.get(), i, static_cast<int>(c));
        row(values);
    }
}

// The oldest transaction still running as this statement starts, as a 32-bit xid: every row
// another user changes afterwards carries it or a newer one as its xmin.
std::string Connection::changeMark()
{
    const Result r = run("SELECT (pg_catalog.txid_snapshot_xmin(pg_catalog.txid_current_snapshot()) % 4294967296)::text", {});
    return PQgetvalue(r.get(), 0, 0);
}

std::vector<const char*> pointersTo(const std::vector<Param>& params)
{
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    return values;
}

bool Connection::serverIsUtf8() const noexcept
{
    const char* encoding = PQparameterStatus(handle_.get(), "server_encoding");
    return encoding && std::string_view(encoding) == "UTF8";
}

Result Connection::run(const std::string& sql, const std::vector<Param>& params)
{
    OwnTransaction transaction(*this);
    const std::vector<const char*> values = pointersTo(params);
    Result r(PQexecParams(handle_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail(r.get());
    transaction.end();
    return r;
}

void Connection::eachRow(const std::string& sql, const std::vector<Param>& params,
                         const std::function<void(const PGresult*)>& row)
{
    OwnTransaction transaction(*this);
    PGconn* h = handle_.get();
    const std::vector<const char*> values = pointersTo(params);
    if (!PQsendQueryParams(h, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                           0))
        fail(nullptr);
    PendingQuery pending(h);
    if (!PQsetSingleRowMode(h))
        fail(nullptr);
    Result failed;
    while (Result r = pending.next()) {
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_TUPLES_OK)
            continue;
        if (status != PGRES_SINGLE_TUPLE) {
            if (!failed)
                failed = std::move(r);
            continue;
        }
        row(r.get());
    }
    if (failed)
        fail(failed.get());
    transaction.end();
}

Result Connection::describe(const std::string& sql)
{
    // The unnamed statement, gone with the next one; its transaction keeps both calls on one
    // server session behind a pooler.
    OwnTransaction transaction(*this);
    const Result prepared(PQprepare(handle_.get(), "", sql.c_str(), 0, nullptr));
    if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
        fail(prepared.get());
    Result r(PQdescribePrepared(handle_.get(), ""));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        fail(r.get());
    transaction.end();
    return r;
}

void Connection::execute(const std::string& sql, const std::vector<Value>& params)
{
    reconnectIfLost();
    std::vector<Param> texts;
    texts.reserve(params.size());
    for (const Value& v : params)
        texts.push_back(paramOf(v));
    (void)run(numberedPlaceholders(sql), texts);
}

} // namespace db::postgres
