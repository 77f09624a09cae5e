// Where a phase works: the place (disk, tmpfs, server) and the fresh copy of the database each phase gets.
#pragma once

#include "bench/server_databases.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace bench {

inline constexpr const char* kPassword = "Bench07";
// The server's databases: the sample as built, and the copy each phase works on.
inline constexpr const char* kServerSample = "purgewell_bench_sample";
inline constexpr const char* kServerPhase = "purgewell_bench_phase";
// The connection file in the database folder, beside the account's files.
inline constexpr const char* kServiceFile = "complaints.pgservice";

// A place to work: the disk folder, a tmpfs folder beside it, or a server beside the disk folder.
struct Place {
    const char* name;  // "disk", "tmpfs" or "server"
    std::filesystem::path work;
    std::filesystem::path original;
    // The server that holds the database, and the database as built there; none for a file.
    ServerDatabases* server = nullptr;
    const char* serverSample = kServerSample;
    // The window reaches the server through the connection pooler beside it (transaction pooling).
    bool pooled = false;
};

// One phase's database: the file in its folder, or the server database its connection file names.
struct Subject {
    std::filesystem::path folder;
    std::filesystem::path database;
    std::optional<ServerAddress> server;
};

// On a memory file system every fsync is free, and only processor time counts.
bool inMemory(const std::filesystem::path& folder);

// A fresh copy of the database and its files for one phase, on the disk before the phase starts
// (else the first side would pay for writing back the copy); the copy goes when the phase has
// ended. On a server the database is copied there whole from the one as built, and the
// connection file in the copied folder names the copy.
class PhaseFolder {
public:
    explicit PhaseFolder(const Place& place);
    ~PhaseFolder();
    PhaseFolder(const PhaseFolder&) = delete;
    PhaseFolder& operator=(const PhaseFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path database() const;
    Subject subject() const;
    // Empty when the copy is whole.
    std::string problem() const;

private:
    std::filesystem::path path_;
    std::error_code error_;
    ServerDatabases* server_;
    const char* serverSample_;
    bool pooled_;
    std::string serverProblem_;
};

} // namespace bench
