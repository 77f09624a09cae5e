// Internal to the server engine: the client library's handles and the open connection.
#pragma once

#include "db/engine.h"
#include "db/postgres/server_table.h"
#include "db/postgres/service_file.h"

#include <libpq-fe.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace db {
struct OpenOptions;
}

namespace db::postgres {

struct ConnectionCloser {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using Handle = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultClearer {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// A query sent but not yet read to its end. Left early, it is cancelled and its results drained,
// so the connection is ready for the next statement.
class PendingQuery {
public:
    explicit PendingQuery(PGconn* c) noexcept : c_(c) {}
    ~PendingQuery()
    {
        if (!c_)
            return;
        if (PGcancel* cancel = PQgetCancel(c_)) {
            char message[256];
            (void)PQcancel(cancel, message, sizeof message);
            PQfreeCancel(cancel);
        }
        while (PGresult* r = PQgetResult(c_))
            PQclear(r);
    }
    PendingQuery(const PendingQuery&) = delete;
    PendingQuery& operator=(const PendingQuery&) = delete;

    // The next result; nothing once the query is done.
    Result next()
    {
        Result r(PQgetResult(c_));
        if (!r)
            c_ = nullptr;
        return r;
    }

private:
    PGconn* c_;
};

// The parameters' texts as the library takes them, nothing as NULL; they point into `params`.
std::vector<const char*> pointersTo(const std::vector<std::optional<std::string>>& params);

// The client library's message for the connection, without its closing line break.
std::string messageOf(PGconn* c);
// The server's message for a failed result, or the connection's when there is no result.
[[noreturn]] void throwServerError(PGconn* c, const PGresult* r);

// The settings of a connection file plus the password, for the client library.
class ConnectionSettings {
public:
    ConnectionSettings(const ServiceFile& file, const std::string& password);
    const char* const* keywords() const noexcept { return keywords_.data(); }
    const char* const* values() const noexcept { return values_.data(); }

private:
    std::vector<std::string> keys_;
    std::vector<std::string> vals_;
    std::vector<const char*> keywords_;
    std::vector<const char*> values_;
};

class Connection : public detail::Engine {
public:
    // Connects to the database a connection file names. The password, when not empty, is handed
    // to the client library in memory, before any other; when empty, the library's own password
    // file and a service PGSERVICE names apply (see refuseServerFromService). Throws DbError with
    // the server's or the library's message; PasswordNeeded when, with no password of ours, the
    // server asks for one and the library found none.
    static std::shared_ptr<Connection> open(const std::string& path, const ServiceFile& file,
                                            const std::string& password, const OpenOptions& options);

    // `readOnly`: every transaction is read-only; else a session that cannot write is refused, at
    // once and after each reconnect.
    Connection(Handle handle, std::string path, int lockWaitMs, bool readOnly)
        : handle_(std::move(handle)), path_(std::move(path)), lockWaitMs_(lockWaitMs), readOnly_(readOnly)
    {
    }

    PGconn* handle() const noexcept { return handle_.get(); }
    // The server's version as the library gives it (150018 for 15.18).
    int serverVersion() const noexcept { return PQserverVersion(handle_.get()); }
    // Whether the server keeps its texts as UTF-8, so that its character functions count code points.
    bool serverIsUtf8() const noexcept;

    // Runs one statement with text parameters (nothing: NULL), unnamed, so nothing of it outlives
    // the transaction; the parameters' types are left to the server. Outside a transaction it runs
    // in one of its own (see OwnTransaction). Throws DbError with the server's message.
    Result run(const std::string& sql, const std::vector<std::optional<std::string>>& params);
    // Runs one statement unprepared and hands `row` its rows one at a time as the server sends
    // them, never the whole result in memory at once. Left early (`row` throws), the statement is
    // cancelled and the connection is ready for the next. Throws DbError with the server's message.
    void eachRow(const std::string& sql, const std::vector<std::optional<std::string>>& params,
                 const std::function<void(const PGresult*)>& row);
    // The columns `sql` would give, without running it.
    Result describe(const std::string& sql);

    // Statements outside a batch run in a transaction of their own, begun as a batch is: a pooler
    // in transaction pooling hands the server's session to another client after each
    // transaction, so the lock wait (and reading only) is set for the transaction alone, never the
    // session. Inside a transaction already, it does nothing. Left without end(), it rolls back.
    class OwnTransaction {
    public:
        explicit OwnTransaction(Connection& connection, bool readOnly = false);
        ~OwnTransaction();
        OwnTransaction(const OwnTransaction&) = delete;
        OwnTransaction& operator=(const OwnTransaction&) = delete;
        // Commits what it began; throws DbError as a batch's commit does.
        void end();

    private:
        Connection& connection_;
        bool began_ = false;
    };

    const std::string& path() const noexcept override { return path_; }
    std::unique_ptr<detail::KeyedRows> select(const Query& query) override;
    void scan(const Query& query, const std::function<void(const std::vector<Value>&)>& row) override;
    // Beside this session, a few more made with its settings, each taking the next scan.
    void scanEach(const std::vector<Query>& queries,
                  const std::function<void(std::size_t, const std::vector<Value>&)>& row) override;
    void execute(std::string_view sql) override;
    void execute(const std::string& sql, const std::vector<Value>& params) override;
    void scanNamed(const NamedRows& named, const std::function<void(const std::vector<Value>&)>& row) override;
    std::string changeMark() override;
    void begin() override;
    void mark() override;
    void undoToMark() override;
    void commit() override;
    void rollback() noexcept override;
    void keepTableShapes(bool keep) noexcept override;
    std::optional<StandbyReplay> standbys() override;
    TableCheck checkTable(const std::string& name, const std::vector<std::string>& matched,
                          const std::optional<RowChange>& change) override;
    std::string reached() const override
    {
        const auto text = [](const char* value) { return std::string(value ? value : ""); };
        PGconn* c = handle_.get();
        return "host=" + text(PQhost(c)) + " port=" + text(PQport(c)) + " dbname=" + text(PQdb(c));
    }
    RestoreShape restoreShape(const std::string& table) override;
    // The backup is the server's dump, read with pg_restore, which needs no password of its own.
    std::vector<StoredRows> readStoredRows(const std::string& backup, const std::string& password,
                                           const std::vector<RestoreShape>& shapes,
                                           const std::string& account) override;
    // With the text forms pg_dump sets for its own session: ISO dates, the server's own intervals,
    // floats to their last digit.
    void beginAsDumped() override;
    // FOR UPDATE; every value the server's text of it.
    void readLocked(const std::string& sql, const std::vector<Value>& params,
                    const std::function<void(const std::vector<Value>&)>& row) override;
    std::size_t change(const std::string& sql, const std::vector<Value>& params) override;
    void keepSequencesAhead(const StoredRows& stored, std::size_t first,
                            const std::vector<std::size_t>& inserted) override;

    // The table as ServerTable::resolve finds it; while shapes are kept, found once.
    ServerTable table(const std::string& name);

    // Before the next record set, scan or statement outside a transaction: a connection the
    // library knows is lost, or that failed in a way the server did not report, is made again
    // once; a run after a restart goes on where the last one stopped. One the server cut without
    // the library knowing yet is found by the BEGIN of the next transaction, which makes it again
    // once too. Inside a transaction nothing is made again: a new session would lose what the
    // transaction did, so the loss shows at the transaction's next statement. Throws DbError with
    // the library's message when the server is still away.
    void reconnectIfLost();

    // Throws DbError for a failed statement (nothing: no result). A failure the library reports
    // itself, not the server, may mean the server went away before the library saw it go: the
    // connection still reads as fine, and is made again before the next record set, scan or statement.
    [[noreturn]] void fail(const PGresult* r);

private:
    // One statement as it is, with no reconnect: for the session's own statements and a batch's,
    // where a new session would lose the settings or the transaction.
    void send(std::string_view sql);
    // BEGIN with what every transaction of ours needs, as one round trip.
    std::string beginSql(bool readOnly) const;
    // `settings`: more SET LOCAL statements, sent in the same round trip.
    void beginTransaction(bool readOnly, const std::string& settings = {});
    void reconnect();
    // Throws DbError naming the server when the session cannot write.
    void refuseReadOnly();

    Handle handle_;
    std::string path_;
    int lockWaitMs_ = 0;
    bool readOnly_ = false;
    int shapesKept_ = 0;
    std::map<std::string, ServerTable> shapes_;  // by the name the program gives
    bool suspect_ = false;
};

} // namespace db::postgres
