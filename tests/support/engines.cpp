// The engines.
#include "tests/support/engines.h"

#include "tests/support/pg_server.h"

#include <iostream>

namespace testing_support {

std::string engineName(Engine engine) { return engine == Engine::File ? "File" : "Server"; }

void PrintTo(Engine engine, std::ostream* os) { *os << engineName(engine); }

std::string engineTestName(const ::testing::TestParamInfo<Engine>& info) { return engineName(info.param); }

std::string emptyServerDatabase(const std::filesystem::path& connectionFile, const std::string& password)
{
    PgServer& server = PgServer::shared();
    const PgDatabase pg = server.createDatabase();
    // The test password unless told, so that the tests give every engine the same one.
    server.execAsAdmin("postgres", "ALTER ROLE \"" + pg.user + "\" PASSWORD '" + password + "'");
    std::filesystem::create_directories(connectionFile.parent_path());
    writeServiceFile(connectionFile.string(), pg);
    return pg.dbname;
}

void dropServerDatabases(const std::vector<std::string>& names)
{
    if (names.empty())
        return;
    try {
        PgServer& server = PgServer::shared();
        for (const std::string& name : names) {
            // FORCE: a test may leave a session of its own behind.
            server.execAsAdmin("postgres", "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
        }
    } catch (const std::exception& e) {
        // The server goes with the test command; a database left on it costs only its space.
        std::cerr << "could not drop a test database: " << e.what() << "\n";
    }
}

} // namespace testing_support
