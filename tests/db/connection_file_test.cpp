// Telling connection files from database files, and reading connection files strictly.
#include "db/database.h"
#include "db/database_kind.h"
#include "db/db_error.h"
#include "db/postgres/service_file.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"
#include "tools/sample_database.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace testing_support;

namespace {

// Checks how a path is judged to be a connection file or an encrypted database, and how strictly a
// connection file is then read. The tests write their inputs through this helper into a temporary
// folder and pass the returned path on: to kindOfDatabase for the choice alone, to readServiceFile
// for the section and settings, and to Database::Open to see that a refused file gives the same
// message there and leaves the database closed. Content is written in binary, so carriage returns,
// NULs and broken UTF-8 arrive just as the cases spell them.
std::string written(const TempFolder& tmp, const std::string& name, const std::string& content)
{
    const auto path = tmp.path() / name;
    // The stream is a temporary, so it is flushed and closed when this statement ends, before a
    // reader gets the path. A file already there under the same name is truncated, which lets
    // loops reuse one name.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

} // namespace

TEST(ConnectionFile, TheKindGoesByTheNameOrTheFirstMeaningfulLine)
{
    TempFolder tmp;
    sample::write(tmp.path(), kTestPassword, {.withFiles = false});
    struct Case {
        const char* name;
        std::string content;
        db::DatabaseKind kind;
    };
    using db::DatabaseKind;
    // A .pgservice ending decides by itself, in either letter case and even over content that is
    // not text; under other names the content must be text whose first meaningful line is a whole
    // section header. The NUL case gives its length, 14, because the literal would otherwise end
    // at the NUL. In cut.txt the header, newline and # take 14 bytes and the x's fill up to 4095,
    // so the two bytes of the last character fall on either side of the 4096-byte mark.
    const std::vector<Case> cases = {
        {"plain.pgservice", "[complaints]\nhost=/run/pg\ndbname=complaints\n", DatabaseKind::ServerConnection},
        {"ANY.PGSERVICE", "not even text \x01\x02", DatabaseKind::ServerConnection},
        {"commented.conf", "# our server\n\n   \t\n[complaints]\ndbname=c\n", DatabaseKind::ServerConnection},
        {"crlf.txt", "\r\n[complaints]\r\ndbname=c\r\n", DatabaseKind::ServerConnection},
        {"notes.mdb", "just some words\n[not first]\n", DatabaseKind::EncryptedFile},
        {"empty.mdb", "", DatabaseKind::EncryptedFile},
        {"nul.mdb", std::string("[com\0plaints]\n", 14), DatabaseKind::EncryptedFile},
        {"control.mdb", "[complaints]\ndbname=c\x1b\n", DatabaseKind::EncryptedFile},
        {"latin1.mdb", "[complaints]\ndbname=caf\xe9\n", DatabaseKind::EncryptedFile},
        {"unclosed.mdb", "[complaints\ndbname=c\n", DatabaseKind::EncryptedFile},
        {"cut.txt", "[complaints]\n#" + std::string(4095 - 14, 'x') + "\xc3\xa9", DatabaseKind::ServerConnection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db::kindOfDatabase(written(tmp, c.name, c.content)), c.kind);
    }
    EXPECT_EQ(db::kindOfDatabase((tmp.path() / sample::kFileName).string()), DatabaseKind::EncryptedFile);
    EXPECT_EQ(db::kindOfDatabase((tmp.path() / "absent.mdb").string()), DatabaseKind::EncryptedFile)
        << "the engine says what is wrong with a file that is not there";
    // A folder has no first line to judge by, and it gets the same answer as an absent file.
    EXPECT_EQ(db::kindOfDatabase(tmp.path().string()), DatabaseKind::EncryptedFile);

    // An encrypted file is random bytes from its first: one in 256 starts as a section would.
    std::mt19937 random(20261222);
    // The seed is fixed, so a failing round can be repeated by its number.
    for (int i = 0; i < 2000; ++i) {
        std::string page(4096, '\0');
        for (char& c : page)
            c = static_cast<char>(random() & 0xff);
        // Each page is forced to open like a section header: the closing bracket lands at offset 1
        // to 40 and a newline stands at 42. Only the random bytes around them can then tell it
        // from a connection file.
        page[0] = '[';
        page[1 + random() % 40] = ']';
        page[42] = '\n';
        ASSERT_EQ(db::kindOfDatabase(written(tmp, "random.mdb", page)), DatabaseKind::EncryptedFile) << i;
    }
}

TEST(ConnectionFile, IsReadInTheFilesOrderWithOneSectionOfKnownSettings)
{
    TempFolder tmp;
    // The input mixes spaces around a key and its value, one CRLF line ending, comments and a
    // blank line; none of these may show up in the settings.
    const auto file = db::postgres::readServiceFile(written(
        tmp, "c.pgservice", "# the complaint server\n[complaints]\n  host = /run/postgresql \nport=5433\r\n"
                            "dbname=complaints\nuser=admin\nsslmode=disable\n\n# end\n"));
    EXPECT_EQ(file.section, "complaints");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"host", "/run/postgresql"}, {"port", "5433"}, {"dbname", "complaints"}, {"user", "admin"}, {"sslmode", "disable"}};
    EXPECT_EQ(file.settings, expected);
    EXPECT_EQ(file.value("user"), "admin");
    // A known setting that the file leaves out reads as an empty string, not as an error.
    EXPECT_EQ(file.value("application_name"), "");
}

TEST(ConnectionFile, AFileThatIsNeitherIsRefusedSayingWhy)
{
    TempFolder tmp;
    struct Case {
        const char* what;
        std::string content;
        std::string why;
    };
    // Line numbers in the reasons count from 1 and include the section line. The binary case is
    // cut to 12 bytes: 4 for the section line, 7 for \"dbname=\" and 1 for the NUL, which is
    // therefore its last byte.
    const std::vector<Case> cases = {
        {"a password", "[c]\ndbname=c\npassword=Secret1\n",
         "line 3: it holds a password, which must never be kept in a connection file; the password comes from the "
         "database password setting, or the client library's password file or service"},
        {"an SSL key's passphrase", "[c]\ndbname=c\nsslkey=/k\nsslpassword=Secret1\n",
         "line 4: it holds the passphrase of an SSL key, which must never be kept in a connection file and could"
         " reach pg_dump only on its command line"},
        {"two sections", "[c]\ndbname=c\n[d]\ndbname=d\n",
         "line 3: a connection file holds one section, and this is a second one"},
        {"an unknown key", "[c]\ndbname=c\nhots=/run\n", "line 3: \"hots\" is not a connection setting"},
        {"a key twice", "[c]\ndbname=c\ndbname=d\n", "line 3: \"dbname\" is set twice"},
        {"no equals sign", "[c]\ndbname c\n", "line 2: a setting must read key=value"},
        {"a setting before the section", "dbname=c\n[c]\n", "line 1: a setting before the section it belongs to"},
        {"an open section", "[c\ndbname=c\n", "line 1: a section name must stand between [ and ]"},
        {"another service", "[c]\nservice=other\n", "line 2: a connection file cannot name another service"},
        {"no database", "[c]\nhost=/run\n", "it names no database (dbname)"},
        {"no section", "# nothing here\n", "it holds no section"},
        {"binary", std::string("[c]\ndbname=\0c\n", 12), "it is not text"},
        {"too large", "[c]\ndbname=c\n#" + std::string(70000, 'x') + "\n", "it is larger than a connection file can be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = written(tmp, "bad.pgservice", c.content);
        const std::string expected = "The file " + path + " is neither an encrypted database nor a readable connection file: " + c.why;
        try {
            (void)db::postgres::readServiceFile(path);
            ADD_FAILURE() << "read";
        } catch (const db::DbError& e) {
            EXPECT_EQ(e.what(), expected);
        }
        // The choice says the same: nothing is opened.
        db::Database d;
        // Open must throw the same text as the strict reader, so a bad connection file is not
        // passed on to the engine for encrypted files, whose own error would hide the reason.
        try {
            d.Open(path, kTestPassword);
            ADD_FAILURE() << "opened";
        } catch (const db::DbError& e) {
            EXPECT_EQ(e.what(), expected);
        }
        EXPECT_FALSE(d.IsOpen());
    }

    // Neither a named pipe nor a folder in its place is read: the choice fails at once.
    const auto pipe = tmp.path() / "pipe.pgservice";
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here,
    // so code that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_directory(tmp.path() / "folder.pgservice");
    for (const auto& path : {pipe, tmp.path() / "folder.pgservice"}) {
        SCOPED_TRACE(path.string());
        db::Database d;
        try {
            d.Open(path.string(), kTestPassword);
            ADD_FAILURE() << "opened";
        } catch (const db::DbError& e) {
            EXPECT_EQ(e.what(), "The file " + path.string()
                                    + " is neither an encrypted database nor a readable connection file: it is not a"
                                      " regular file");
        }
    }
}
