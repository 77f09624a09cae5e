// The client library's handles in owners of their own, and its messages as the bench reports them.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

struct PgCloser {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using PgHandle = std::unique_ptr<PGconn, PgCloser>;

struct PgClearer {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgClearer>;

// The server's primary message for a failed result, else the connection's.
[[noreturn]] void throwPgFailure(PGconn* c, const PGresult* r);

// Connects with the keywords and values given, the password among them; throws with the
// library's message.
PgHandle pgConnect(const std::vector<std::pair<std::string, std::string>>& settings);

// Runs `sql` with text parameters (nothing: NULL) and gives the result; throws unless it
// succeeded.
PgResult pgRun(PGconn* c, const std::string& sql, const std::vector<const char*>& params = {});

inline std::string pgText(const PGresult* r, int row, int column)
{
    return {PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column))};
}

} // namespace bench
