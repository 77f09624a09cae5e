// How far the server's streaming standbys have replayed what it wrote, as the server reports it.
#include "db/postgres/connection.h"

#include "db/db_error.h"

#include <charconv>
#include <string_view>

namespace db::postgres {

namespace {

// Physical standbys only: a logical subscriber (datid set) confirms its place as it likes, and
// a base backup or a log archiver streaming the log replays nothing (replay_lsn NULL). So does
// every standby for a role that may not read the statistics. The one row of the outer side
// brings the written position when there is no standby at all.
constexpr const char* kReplaySql =
    "SELECT pg_catalog.pg_current_wal_lsn()::pg_catalog.text, s.application_name,"
    " pg_catalog.host(s.client_addr), s.replay_lsn::pg_catalog.text"
    " FROM (SELECT) AS here"
    " LEFT JOIN (pg_catalog.pg_stat_replication AS s"
    " JOIN pg_catalog.pg_stat_activity AS a ON a.pid = s.pid AND a.datid IS NULL)"
    " ON s.replay_lsn IS NOT NULL";

// A log position as the server writes it: two hexadecimal halves, "16/B374D848".
std::uint64_t positionOf(std::string_view text)
{
    const std::size_t slash = text.find('/');
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    const auto parsed = [&](std::string_view part, std::uint32_t& into) {
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), into, 16);
        return error == std::errc() && end == part.data() + part.size() && !part.empty();
    };
    if (slash == std::string_view::npos || !parsed(text.substr(0, slash), high) || !parsed(text.substr(slash + 1), low))
        throw DbError("The server gave the log position \"" + std::string(text) + "\", which is not one.");
    return (std::uint64_t{high} << 32) | low;
}

std::string textAt(const PGresult* r, int column)
{
    return {PQgetvalue(r, 0, column), static_cast<std::size_t>(PQgetlength(r, 0, column))};
}

} // namespace

std::optional<StandbyReplay> Connection::standbys()
{
    // A connection the server cut is made again here as before a batch, not failed on.
    reconnectIfLost();
    StandbyReplay replay;
    eachRow(kReplaySql, {}, [&](const PGresult* r) {
        replay.written = positionOf(textAt(r, 0));
        if (PQgetisnull(r, 0, 3))
            return;
        const std::string from = PQgetisnull(r, 0, 2) ? "local socket" : textAt(r, 2);
        replay.standbys.push_back({"\"" + textAt(r, 1) + "\" (" + from + ")", positionOf(textAt(r, 3))});
    });
    return replay;
}

} // namespace db::postgres
