// Which pg_dump and pg_restore make and check a server's backup. Internal to the engine.
#pragma once

#include <functional>
#include <string>

namespace db::postgres {

// Names the one folder the tools are taken from, in place of the search below.
inline constexpr const char* kToolFolderVariable = "PURGEWELL_PG_DUMP_BINDIR";

struct DumpTools {
    std::string dump;     // pg_dump's full path
    std::string restore;  // pg_restore's, beside it
};

// The tools of the newest PostgreSQL installed as Debian lays it out (/usr/lib/postgresql/<major>/bin),
// else the first pg_dump on PATH; only the folder PURGEWELL_PG_DUMP_BINDIR names when it is set. A dump
// older than the server's major version cannot read the server's catalog, so it fails the choice:
// throws DbError saying which pg_dump is needed and what was found. `serverVersion` as the client
// library gives it (150018 for 15.18). `tick` as for ToolProcess::finish, while pg_dump answers.
DumpTools findDumpTools(int serverVersion, const std::function<void()>& tick = {});

// The major version of a `pg_dump --version` line ("pg_dump (PostgreSQL) 15.18 (Debian ...)" gives 15);
// 0 when the line holds none.
int majorVersionOf(const std::string& versionLine);

} // namespace db::postgres
