// Direct libpq access for test checks.
#include "tests/support/pg_peek.h"

#include <libpq-fe.h>

#include <stdexcept>

namespace testing_support {

namespace {

// Wraps libpq in owning types and turns its failures into exceptions. A PgSession connects and
// checks itself on construction; its statements then pass through run, which lets only successful
// results out, and scalar reads through rows. The row and count helpers open a session for a
// single call, while PgHeldTransaction keeps one open with its changes uncommitted.
struct ResultClearer {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// Strings from libpq's escape functions must go back through PQfreemem, not delete or free.
struct Freer {
    void operator()(char* p) const noexcept { PQfreemem(p); }
};

// libpq's messages end with a newline.
std::string messageOf(const char* text)
{
    std::string m = text ? text : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' '))
        m.pop_back();
    return m;
}

} // namespace

void PgSession::Finisher::operator()(pg_conn* c) const noexcept
{
    PQfinish(c);
}

PgSession::PgSession(const PgDatabase& db)
{
    const std::string port = std::to_string(db.port);
    // Everything named, so no PG* variable or password file of the machine takes part.
    const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", "client_encoding",
                          "application_name", nullptr};
    const char* values[] = {db.socketFolder.c_str(), port.c_str(), db.dbname.c_str(), db.user.c_str(),
                            db.password.c_str(), "disable", "UTF8", "purgewell-test-peek", nullptr};
    // A failed attempt also gives an object that must be finished. conn_ owns it before the check,
    // so a throw from checkConnected still releases it.
    conn_.reset(PQconnectdbParams(keys, values, 0));
    checkConnected();
}

PgSession::PgSession(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str()))
{
    checkConnected();
}

void PgSession::checkConnected()
{
    // Null means libpq could not allocate the connection object; other failures leave an object
    // that holds the status and message.
    if (!conn_)
        throw std::runtime_error("out of memory for a connection");
    if (PQstatus(conn_.get()) != CONNECTION_OK)
        throw std::runtime_error(messageOf(PQerrorMessage(conn_.get())));
    // The tests stop servers under open sessions on purpose; the server's notices would only be noise.
    PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
}

PgSession::~PgSession() = default;

namespace {

Result run(PGconn* conn, const std::string& sql)
{
    // Several statements in one string share one transaction unless they contain transaction
    // commands, and only the last result comes back.
    Result r(PQexec(conn, sql.c_str()));
    // With no result at all there is no status to read, so it counts as fatal and the message
    // comes from the connection.
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(sql + ": " + messageOf(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn)));
    return r;
}

} // namespace

std::string PgSession::exec(const std::string& sql)
{
    // The tag points into the result, so it is copied into the returned string before the
    // temporary result is cleared.
    return PQcmdStatus(run(conn_.get(), sql).get());
}

std::vector<PgRow> PgSession::rows(const std::string& sql)
{
    const Result r = run(conn_.get(), sql);
    std::vector<PgRow> out;
    const int n = PQntuples(r.get());
    const int columns = PQnfields(r.get());
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        PgRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            // PQgetvalue gives an empty string for NULL as well, so only this test keeps the two
            // apart.
            if (PQgetisnull(r.get(), i, c))
                row.emplace_back(std::nullopt);
            else
                row.emplace_back(std::string(PQgetvalue(r.get(), i, c), static_cast<std::size_t>(PQgetlength(r.get(), i, c))));
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::string PgSession::scalar(const std::string& sql)
{
    const auto all = rows(sql);
    return all.empty() || all[0].empty() || !all[0][0] ? std::string() : *all[0][0];
}

std::string PgSession::literal(const std::string& text)
{
    // The result includes its quotes: it's becomes 'it''s'. The open connection is needed because
    // escaping depends on its encoding and settings.
    std::unique_ptr<char, Freer> q(PQescapeLiteral(conn_.get(), text.data(), text.size()));
    if (!q)
        throw std::runtime_error(messageOf(PQerrorMessage(conn_.get())));
    return q.get();
}

std::string PgSession::identifier(const std::string& name)
{
    // The quotes keep upper case, and they make a dot part of the name: a.b becomes "a.b", one
    // table and not a schema with a table.
    std::unique_ptr<char, Freer> q(PQescapeIdentifier(conn_.get(), name.data(), name.size()));
    if (!q)
        throw std::runtime_error(messageOf(PQerrorMessage(conn_.get())));
    return q.get();
}

std::vector<PgRow> pgRows(const PgDatabase& db, const std::string& sql)
{
    PgSession s(db);
    return s.rows(sql);
}

long long pgCount(const PgDatabase& db, const std::string& table)
{
    PgSession s(db);
    return std::stoll(s.scalar("SELECT count(*) FROM " + s.identifier(table)));
}

std::vector<std::string> pgTableRows(const PgDatabase& db, const std::string& table)
{
    PgSession s(db);
    const std::string name = s.identifier(table);
    // The name is quoted twice: Foo becomes "Foo" and then '"Foo"', so the regclass cast keeps its
    // case. System columns have negative numbers and dropped ones keep their entry; SELECT *
    // returns neither.
    const auto columns = s.rows("SELECT count(*) FROM pg_attribute WHERE attrelid = " + s.literal(name) +
                                "::regclass AND attnum > 0 AND NOT attisdropped");
    std::string select = "SELECT * FROM " + name;
    // Three columns give " ORDER BY 1, 2, 3"; a table without columns gets no ORDER BY.
    for (long long i = 1, n = std::stoll(columns.at(0).at(0).value_or("0")); i <= n; ++i)
        select += (i > 1 ? ", " : " ORDER BY ") + std::to_string(i);
    std::vector<std::string> out;
    for (const PgRow& row : s.rows(select)) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i)
            line += (i ? "|" : "") + row[i].value_or("<null>");
        out.push_back(line);
    }
    return out;
}

bool pgAcceptsConnections(const PgDatabase& db)
{
    const std::string port = std::to_string(db.port);
    const char* keys[] = {"host", "port", "dbname", "user", "sslmode", nullptr};
    const char* values[] = {db.socketFolder.c_str(), port.c_str(), db.dbname.c_str(), db.user.c_str(), "disable",
                            nullptr};
    // A ping does not log in, so no password is given. A server still starting up rejects
    // connections and counts as false.
    return PQpingParams(keys, values, 0) == PQPING_OK;
}

PgHeldTransaction::PgHeldTransaction(const PgDatabase& db, const std::string& sql) : session_(db)
{
    backendPid_ = std::stoi(session_.scalar("SELECT pg_backend_pid()"));
    session_.exec("BEGIN");
    // If this throws, the destructor does not run, but session_ is still closed and the server
    // then rolls back.
    session_.exec(sql);
}

PgHeldTransaction::~PgHeldTransaction()
{
    if (!open_)
        return;
    try {
        session_.exec("ROLLBACK");
    } catch (const std::exception&) {
        // The server or the connection went first: nothing is left to roll back.
    }
}

void PgHeldTransaction::commit()
{
    // Cleared first, so that the destructor sends no ROLLBACK even when COMMIT throws.
    open_ = false;
    // The server answers COMMIT of a failed transaction by rolling it back, without an error.
    if (const std::string tag = session_.exec("COMMIT"); tag != "COMMIT")
        throw std::runtime_error("COMMIT: the transaction had failed and was rolled back (" + tag + ")");
}

void PgHeldTransaction::release()
{
    open_ = false;
    session_.exec("ROLLBACK");
}

} // namespace testing_support
