// The programs that hold the database password, caught while they hold it: no core file, and their memory closed to the user's other processes.
#include "tests/support/core_dumps.h"
#include "tests/support/pg_server.h"
#include "tests/support/run_fixture.h"
#include "tests/support/terminal_child.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>

#include <cerrno>
#include <cstring>
#include <system_error>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Far longer than any program takes to reach the server: only a hang reaches it.
constexpr int kSafetyBoundMs = 60000;

// A server's socket that takes one connection and never answers it: the program that connects
// waits there, its password in hand, until the test hangs up.
class SilentServer {
public:
    explicit SilentServer(const fs::path& folder) : folder_(folder)
    {
        fs::create_directories(folder);
        const std::string path = (folder / ".s.PGSQL.5432").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            throw std::runtime_error("socket path too long: " + path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listening_.isOpen() || ::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address),
                                           sizeof address) != 0
            || ::listen(listening_.get(), 4) != 0)
            throw std::system_error(errno, std::system_category(), path);
    }

    // A connection file naming this server, with no time limit on the connection.
    std::string connectionFile(const fs::path& path) const
    {
        return writeServiceFile(path.string(), {PgDatabase{folder_.string(), 5432, "complaints", "clerk", ""}},
                                "connect_timeout=0\n", "complaints");
    }

    // Takes the first connection; false when none came within the safety bound.
    bool waitForClient()
    {
        pollfd watched{listening_.get(), POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&watched, 1, kSafetyBoundMs);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return false;
        client_.reset(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return client_.isOpen();
    }

    void hangUp() noexcept { client_.reset(); }

private:
    fs::path folder_;
    db::FileDescriptor listening_;
    db::FileDescriptor client_;
};

enum class Waits { AtItsQuestion, AtTheServer };

struct Case {
    const char* name;
    Waits waits;
    // The program and its operands, from the database file and the silent server's connection file.
    std::vector<std::string> (*command)(const std::string& database, const std::string& server,
                                        const std::string& folder);
    int exitCode;  // once let go: a No, or the server gone
};

const Case kCases[] = {
    {"RunAtItsQuestion", Waits::AtItsQuestion,
     [](const std::string& database, const std::string&, const std::string&) {
         return std::vector<std::string>{PURGEWELL_RUN_COMMAND, database, "ACME"};
     },
     2},
    {"RunAtTheServer", Waits::AtTheServer,
     [](const std::string&, const std::string& server, const std::string&) {
         return std::vector<std::string>{PURGEWELL_RUN_COMMAND, "--yes", server, "ACME"};
     },
     1},
    {"ReportAtTheServer", Waits::AtTheServer,
     [](const std::string&, const std::string& server, const std::string&) {
         return std::vector<std::string>{PURGEWELL_REPORT_COMMAND, server, "ACME"};
     },
     1},
    {"SampleMakerAtTheServer", Waits::AtTheServer,
     [](const std::string&, const std::string& server, const std::string& folder) {
         return std::vector<std::string>{PURGEWELL_SAMPLE_COMMAND, folder, "--server", server};
     },
     1},
};

// Everything under `root`, `root` too, made the user's: a program running as that user then
// reads and writes there as the tests' own user would.
void handTo(const fs::path& root, const ChildUser& user)
{
    const auto give = [&](const fs::path& p) {
        if (::lchown(p.c_str(), user.uid, user.gid) != 0)
            throw std::system_error(errno, std::system_category(), p.string());
    };
    give(root);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        give(entry.path());
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NoCoreDump : public RunFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(NoCoreDump, WhileTheProgramHoldsThePasswordItCannotDumpACoreNorBeReadByTheUsersOtherProcesses)
{
    const Case& c = GetParam();
    SilentServer server(tmp.path() / "silent");
    const std::string connectionFile = server.connectionFile(tmp.path() / "silent.pgservice");
    const fs::path sampleFolder = tmp.path() / "sample";
    fs::create_directories(sampleFolder);
    // Not root, whose processes may read any process's memory.
    const std::optional<ChildUser> user = unprivilegedUser();
    if (user)
        handTo(tmp.path(), *user);
    const std::vector<std::string> environment = commandEnvironment(kTestPassword);

    {
        // The check can tell: a program of the same user that has not turned dumps off is open to it.
        TerminalChild other({"/bin/sh", "-c", "echo started; exec cat"}, environment, {.user = user});
        ASSERT_NO_THROW(other.waitFor("started"));
        ASSERT_TRUE(memoryOpenToItsUser(other.pid()));
    }

    TerminalChild program(c.command(dbFile().string(), connectionFile, sampleFolder.string()), environment,
                          {.user = user});
    if (c.waits == Waits::AtItsQuestion) {
        ASSERT_NO_THROW(program.waitFor("Are you sure you wish to proceed? [y/N] "));
    } else {
        ASSERT_TRUE(server.waitForClient()) << program.terminal();
    }

    EXPECT_EQ(coreSizeLimit(program.pid()), "0 0");
    EXPECT_FALSE(memoryOpenToItsUser(program.pid()));

    if (c.waits == Waits::AtItsQuestion)
        program.type("n\r");
    else
        server.hangUp();
    int status = -1;
    ASSERT_NO_THROW(status = program.finish());
    EXPECT_EQ(status, c.exitCode) << program.terminal();
}

INSTANTIATE_TEST_SUITE_P(Programs, NoCoreDump, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
