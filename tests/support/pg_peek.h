// Reads and changes server databases through libpq directly, independent of the layer under test.
#pragma once

#include "tests/support/pg_server.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace testing_support {

// A row's values as text; NULL as nothing.
using PgRow = std::vector<std::optional<std::string>>;

// One connection. Errors are std::runtime_error with libpq's message (the server's own text).
class PgSession {
public:
    explicit PgSession(const PgDatabase& db);
    // As a libpq connection string says ("service=complaints password=..."), the rest from libpq's
    // own sources (PGSERVICEFILE and the like).
    explicit PgSession(const std::string& conninfo);
    ~PgSession();
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;

    // Runs one or more statements; the rows of the last.
    std::vector<PgRow> rows(const std::string& sql);
    // Runs one or more statements; the last one's command tag ("COMMIT", "UPDATE 3", ...).
    std::string exec(const std::string& sql);
    // The first value of the first row ("" when none or NULL).
    std::string scalar(const std::string& sql);

    std::string literal(const std::string& text);
    std::string identifier(const std::string& name);

private:
    void checkConnected();

    struct Finisher {
        void operator()(pg_conn* c) const noexcept;
    };
    std::unique_ptr<pg_conn, Finisher> conn_;
};

std::vector<PgRow> pgRows(const PgDatabase& db, const std::string& sql);
long long pgCount(const PgDatabase& db, const std::string& table);
// Every row of a table as "col|col|..." (NULL as "<null>"), ordered by all its columns in turn.
std::vector<std::string> pgTableRows(const PgDatabase& db, const std::string& table);
// Whether the server accepts connections to this database now.
bool pgAcceptsConnections(const PgDatabase& db);

// A second session's transaction, held open until committed or released: rows locked by
// SELECT ... FOR UPDATE stay locked, and what it changed stays unseen until commit().
class PgHeldTransaction {
public:
    // BEGIN, then the statements.
    PgHeldTransaction(const PgDatabase& db, const std::string& sql);
    // Rolls back if still open; quiet if the server has gone meanwhile.
    ~PgHeldTransaction();
    PgHeldTransaction(const PgHeldTransaction&) = delete;
    PgHeldTransaction& operator=(const PgHeldTransaction&) = delete;

    void exec(const std::string& sql) { session_.exec(sql); }
    void commit();
    void release();  // rolls back
    // The server process of this session (as pg_stat_activity and pg_locks name it).
    int backendPid() const noexcept { return backendPid_; }

private:
    PgSession session_;
    int backendPid_ = 0;
    bool open_ = true;
};

} // namespace testing_support
