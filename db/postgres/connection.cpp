// Connecting to a database server through a connection file, and the errors it gives.
#include "db/postgres/connection.h"

#include "db/database.h"
#include "db/db_error.h"
#include "db/postgres/postgres.h"

namespace db::postgres {

namespace {

// One line, as the audit file's entries are: the library's lines joined, the last break dropped.
std::string oneLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (char& ch : text) {
        if (ch == '\n')
            ch = ' ';
    }
    return text;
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
    throw DbError(oneLine(std::move(text)));
}

namespace {

// A server that does not answer must not hang the window for ever.
constexpr const char* kConnectTimeoutSeconds = "10";

} // namespace

ConnectionSettings::ConnectionSettings(const ServiceFile& file, const std::string& password)
{
    for (const auto& [k, v] : file.settings) {
        keys_.push_back(k);
        vals_.push_back(v);
    }
    if (file.value("connect_timeout").empty()) {
        keys_.emplace_back("connect_timeout");
        vals_.emplace_back(kConnectTimeoutSeconds);
    }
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
    const ConnectionSettings settings(file, password);
    Handle handle(PQconnectdbParams(settings.keywords(), settings.values(), 0));
    if (!handle || PQstatus(handle.get()) != CONNECTION_OK)
        throw DbError(messageOf(handle.get()));
    auto connection = std::make_shared<Connection>(std::move(handle), path);
    // Texts come and go as UTF-8 whatever the server keeps, as the file engine's do; a lock
    // held by another user is waited for as long as the file engine waits, then fails.
    connection->execute("SET client_encoding = 'UTF8'");
    connection->execute("SET lock_timeout = " + std::to_string(options.busyTimeoutMs));
    if (options.readOnly)
        connection->execute("SET default_transaction_read_only = on");
    return connection;
}

void Connection::execute(std::string_view sql)
{
    const std::string text(sql);
    const Result r(PQexec(handle_.get(), text.c_str()));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throwServerError(handle_.get(), r.get());
}

std::shared_ptr<detail::Engine> open(const std::string& path, const std::string& password, const OpenOptions& options)
{
    return Connection::open(path, readServiceFile(path), password, options);
}

} // namespace db::postgres
