// Connecting, running and failing through the client library, for the bench's own server work.
#include "bench/pg_handles.h"

namespace bench {

// Connects and runs statements through libpq, handing back an owning handle only on success. Both
// pgConnect and pgRun send their failures here, where the result's primary message is preferred,
// then the connection's, then a fixed text when there is no connection object.
void throwPgFailure(PGconn* c, const PGresult* r)
{
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string text = primary && *primary ? primary : c ? PQerrorMessage(c) : "out of memory";
    // The bench prints it on a line of its own.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    throw std::runtime_error(text);
}

PgHandle pgConnect(const std::vector<std::pair<std::string, std::string>>& settings)
{
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [k, v] : settings) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    // libpq finds the end of both arrays by a null keyword; the pointers before it borrow from
    // `settings`.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PgHandle c(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!c || PQstatus(c.get()) != CONNECTION_OK)
        throwPgFailure(c.get(), nullptr);
    return c;
}

PgResult pgRun(PGconn* c, const std::string& sql, const std::vector<const char*>& params)
{
    PgResult r(PQexecParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(), nullptr,
                            nullptr, 0));
    // A null result carries no status, so it is counted as a failure.
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throwPgFailure(c, r.get());
    return r;
}

} // namespace bench
