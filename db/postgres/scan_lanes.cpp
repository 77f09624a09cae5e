// Several scans at once: the connection's own session and a few short-lived sessions made with
// its settings each take the next scan as they come free. A check after a run reads every table
// of the account once more; one after another, the server's time for them adds up.
#include "db/postgres/connection.h"

#include "db/db_error.h"
#include "db/postgres/server_selection.h"
#include "db/system_error.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>

namespace db::postgres {

namespace {

// Each is a backend the server starts for a few milliseconds; past a few, the server's cores and
// the sessions' start cost take back what they give.
constexpr std::size_t kHelperSessions = 3;
// One look at the sessions' sockets waits at most this long before every session is looked at
// again; the scans themselves are bounded as on the connection's own session.
constexpr int kLookMs = 100;

struct ConninfoFree {
    void operator()(PQconninfoOption* o) const noexcept { PQconninfoFree(o); }
};

// The settings the connection was made with, its password among them (in memory only), and the
// server it reached: of a file naming several hosts, another session could reach another one (a
// standby behind the primary, say).
class MadeWith {
public:
    explicit MadeWith(PGconn* c) : options_(PQconninfo(c))
    {
        if (!options_)
            return;
        const auto text = [](const char* p) { return std::string_view(p ? p : ""); };
        const std::string_view reached[][2] = {
            {"host", text(PQhost(c))}, {"hostaddr", text(PQhostaddr(c))}, {"port", text(PQport(c))}};
        for (const PQconninfoOption* o = options_.get(); o->keyword; ++o) {
            const char* value = o->val;
            for (const auto& [keyword, active] : reached) {
                if (keyword == o->keyword)
                    value = active.data();
            }
            if (value && *value) {
                keywords_.push_back(o->keyword);
                values_.push_back(value);
            }
        }
        keywords_.push_back(nullptr);
        values_.push_back(nullptr);
    }

    // A session being made; nothing when the library cannot start one.
    Handle start() const
    {
        if (!options_)
            return nullptr;
        Handle h(PQconnectStartParams(keywords_.data(), values_.data(), 0));
        if (h && PQstatus(h.get()) == CONNECTION_BAD)
            h.reset();
        return h;
    }

private:
    std::unique_ptr<PQconninfoOption, ConninfoFree> options_;
    std::vector<const char*> keywords_;
    std::vector<const char*> values_;
};

enum class LaneState { Connecting, Setting, Idle, Busy, Gone };

struct Lane {
    Handle owned;  // a helper's session; empty for the connection's own
    PGconn* conn = nullptr;
    LaneState state = LaneState::Idle;
    PostgresPollingStatusType wants = PGRES_POLLING_WRITING;
    std::size_t query = 0;
};

} // namespace

void Connection::scanEach(const std::vector<Query>& queries,
                          const std::function<void(std::size_t, const std::vector<Value>&)>& row)
{
    reconnectIfLost();
    // An order the client decides needs a scan's rows whole first; inside a transaction the
    // other sessions would not see what it did.
    const bool together = queries.size() > 1 && PQtransactionStatus(handle_.get()) == PQTRANS_IDLE
                          && std::all_of(queries.begin(), queries.end(), [](const Query& q) { return q.orderBy.empty(); });
    if (!together) {
        Engine::scanEach(queries, row);
        return;
    }
    // A scan that fails fails the call as it would one scan after another: the first to fail in
    // the queries' order is the one reported, and the scans before it are read to their end.
    std::vector<ServerSelection> selections;
    selections.reserve(queries.size());
    std::exception_ptr failure;
    std::size_t failedAt = queries.size();
    for (const Query& q : queries) {
        try {
            selections.emplace_back(table(q.table), q, serverIsUtf8());
        } catch (const DbError&) {
            failure = std::current_exception();
            failedAt = selections.size();
            break;
        }
    }

    // Only reads, and never more than the connection's own session may do. Each session reads in
    // one transaction of its own, which alone holds its settings: behind a pooler, the server's
    // session goes to another client afterwards.
    const std::string settings = beginSql(true);
    OwnTransaction own(*this, true);

    std::vector<Lane> lanes;
    lanes.push_back({nullptr, handle_.get(), LaneState::Idle});
    const MadeWith made(handle_.get());
    for (std::size_t i = 0; i + 1 < failedAt && i < kHelperSessions; ++i) {
        if (Handle h = made.start()) {
            PGconn* c = h.get();
            lanes.push_back({std::move(h), c, LaneState::Connecting});
        }
    }
    // Declared after the lanes, so that a scan left early on the connection's own session is
    // cancelled and drained before the helpers' sessions close.
    std::optional<PendingQuery> ownPending;
    std::size_t next = 0;
    std::vector<Value> values;
    std::vector<std::string> seen;

    auto drop = [](Lane& lane) {
        lane.state = LaneState::Gone;
        lane.owned.reset();
    };
    // Keeps the failure of the lane's scan when it comes first; the caller decides what of the lane is left.
    auto fails = [&](Lane& lane, const PGresult* r) {
        const std::size_t at = lane.query;
        try {
            if (!lane.owned)
                fail(r);
            throwServerError(lane.conn, r);
        } catch (...) {
            if (at < failedAt) {
                failure = std::current_exception();
                failedAt = at;
            }
        }
    };
    auto dispatch = [&](Lane& lane) {
        const ServerSelection& selection = selections[next];
        const std::string sql = selection.scanSql();
        const std::vector<const char*> texts = pointersTo(selection.narrowingParams());
        lane.query = next;
        if (!PQsendQueryParams(lane.conn, sql.c_str(), static_cast<int>(texts.size()), nullptr, texts.data(), nullptr,
                               nullptr, 0)) {
            // A helper that cannot take it leaves it to the others.
            if (lane.owned) {
                drop(lane);
            } else {
                fails(lane, nullptr);
                lane.state = LaneState::Gone;
            }
            return;
        }
        if (!lane.owned)
            ownPending.emplace(lane.conn);
        ++next;
        lane.state = LaneState::Busy;
        if (!PQsetSingleRowMode(lane.conn))
            fails(lane, nullptr);
    };
    auto nextResult = [&](Lane& lane) { return lane.owned ? Result(PQgetResult(lane.conn)) : ownPending->next(); };
    // `ready`: its socket is ready as it asked. A session being made is moved on only then, as
    // the library expects; the others are looked at each time, which costs nothing when idle.
    auto look = [&](Lane& lane, bool ready) {
        switch (lane.state) {
        case LaneState::Connecting:
            if (!ready)
                return;
            lane.wants = PQconnectPoll(lane.conn);
            if (lane.wants == PGRES_POLLING_FAILED
                || (lane.wants == PGRES_POLLING_OK && !PQsendQuery(lane.conn, settings.c_str())))
                drop(lane);
            else if (lane.wants == PGRES_POLLING_OK)
                lane.state = LaneState::Setting;
            return;
        case LaneState::Setting:
            if (!PQconsumeInput(lane.conn)) {
                drop(lane);
                return;
            }
            while (lane.state == LaneState::Setting && !PQisBusy(lane.conn)) {
                const Result r(PQgetResult(lane.conn));
                if (!r)
                    lane.state = LaneState::Idle;
                else if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
                    drop(lane);
            }
            return;
        case LaneState::Busy:
            // Rows already handed on cannot be read again elsewhere: a session lost now fails the scan.
            if (!PQconsumeInput(lane.conn)) {
                fails(lane, nullptr);
                lane.state = LaneState::Gone;
                return;
            }
            // A failed scan's session is read to the end of its answer, and so left ready.
            while (lane.state == LaneState::Busy && !PQisBusy(lane.conn)) {
                const Result r = nextResult(lane);
                if (!r) {
                    lane.state = LaneState::Idle;
                    continue;
                }
                const ExecStatusType status = PQresultStatus(r.get());
                if (status == PGRES_SINGLE_TUPLE) {
                    if (selections[lane.query].scannedRow(r.get(), values, seen))
                        row(lane.query, values);
                } else if (status != PGRES_TUPLES_OK) {
                    fails(lane, r.get());
                }
            }
            return;
        case LaneState::Idle:
        case LaneState::Gone:
            return;
        }
    };

    while (true) {
        for (Lane& lane : lanes) {
            if (lane.state == LaneState::Idle && next < failedAt)
                dispatch(lane);
        }
        if (next >= failedAt) {
            // No work is left to hand a session still being made.
            for (Lane& lane : lanes) {
                if (lane.state == LaneState::Connecting || lane.state == LaneState::Setting)
                    drop(lane);
            }
        }
        const bool busy = std::any_of(lanes.begin(), lanes.end(), [](const Lane& l) { return l.state == LaneState::Busy; });
        if (!busy && next >= failedAt)
            break;
        std::vector<pollfd> sockets;
        std::vector<Lane*> polled;
        for (Lane& lane : lanes) {
            if (lane.state == LaneState::Idle || lane.state == LaneState::Gone)
                continue;
            const bool writes = lane.state == LaneState::Connecting && lane.wants == PGRES_POLLING_WRITING;
            sockets.push_back({PQsocket(lane.conn), static_cast<short>(writes ? POLLOUT : POLLIN), 0});
            polled.push_back(&lane);
        }
        if (::poll(sockets.data(), sockets.size(), kLookMs) < 0 && errno != EINTR)
            throw DbError(systemMessage(errno));
        for (std::size_t i = 0; i < polled.size(); ++i)
            look(*polled[i], sockets[i].revents != 0);
    }
    // A helper's transaction ends as it began, before its session closes, so that a pooler takes
    // the server's session back as clean as it gave it.
    for (Lane& lane : lanes) {
        if (lane.owned && lane.state == LaneState::Idle)
            (void)Result(PQexec(lane.conn, "ROLLBACK"));
    }
    if (failure)
        std::rethrow_exception(failure);
    ownPending.reset();
    own.end();
}

} // namespace db::postgres
