// Opening the encrypted database: the password is checked at once, failures carry the engine's text.
#include "db/database.h"
#include "db/db_error.h"
#include "tests/support/db_peek.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"
#include "tools/sample_database.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace testing_support;

namespace {

// Turns either outcome into a string, so that one table can hold successes and failures alike: the
// DbError's text, or "opened" when nothing is thrown. Each call has a Database of its own, so no
// case sees what an earlier one left. An exception of another type passes through and fails the
// test.
std::string openError(const std::string& path, const std::string& password)
{
    db::Database d;
    try {
        d.Open(path, password);
    } catch (const db::DbError& e) {
        EXPECT_FALSE(d.IsOpen());
        return e.what();
    }
    return "opened";
}

} // namespace

TEST(Database, OpenFailsAtOnceWithTheEnginesMessage)
{
    TempFolder tmp;
    sample::write(tmp.path(), kTestPassword, {.withFiles = false});
    const std::string good = (tmp.path() / sample::kFileName).string();
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened as a database.
        std::ofstream(tmp.path() / "notes.txt") << "this is a text file, not a database, but long enough to "
                                                   "fill a header page of the engine's file format......";
    }
    struct Case {
        std::string path;
        std::string password;
        std::string expected;
    };
    // A wrong password, an empty one and a file that was never a database share one text, so the
    // message cannot tell them apart. Only the absent file has a text of its own.
    const Case cases[] = {
        {good, kTestPassword, "opened"},
        {good, "Wrong12", "file is encrypted or is not a database"},
        {good, "", "file is encrypted or is not a database"},
        {(tmp.path() / "notes.txt").string(), kTestPassword, "file is encrypted or is not a database"},
        {(tmp.path() / "absent.mdb").string(), kTestPassword, "unable to open database file"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(openError(c.path, c.password), c.expected) << c.path << " / " << c.password;
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "absent.mdb")) << "opening must never create a file";
}

TEST(Database, WithNoDatabaseOpenARecordSetFailsWithItsOwnText)
{
    db::Database d;
    try {
        d.OpenRecordset(db::Query::accountRows("Letters", "ACME"));
        FAIL() << "opened a record set without a database";
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), db::kNoDatabaseOpen);
    }
    try {
        d.Scan(db::Query::accountRows("Letters", "ACME"), [](const std::vector<db::Value>&) {});
        FAIL() << "scanned without a database";
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), db::kNoDatabaseOpen);
    }
}

TEST(Database, OpenedForReadingOnlyItReadsAndRefusesEveryChange)
{
    TempFolder tmp;
    sample::write(tmp.path(), kTestPassword, {.withFiles = false});
    const auto file = tmp.path() / sample::kFileName;
    // Taken before any attempt and compared after Close, so a change that was reported as refused
    // but still reached the file would show.
    const auto before = tableRows(file, "cProduct");
    const db::OpenOptions readOnly{.readOnly = true};
    db::Database d;
    // Both failing opens use the same object as the successful one below, so a failed Open must
    // also leave the object fit for another try.
    EXPECT_THROW(d.Open(file.string(), "Wrong12", readOnly), db::DbError) << "the key is still checked at once";
    EXPECT_THROW(d.Open((tmp.path() / "absent.mdb").string(), kTestPassword, readOnly), db::DbError);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "absent.mdb"));

    d.Open(file.string(), kTestPassword, readOnly);
    std::size_t rows = 0;
    d.Scan(db::Query::accountRows("cProduct", "acme", {"opstatus"}), [&](const std::vector<db::Value>&) { ++rows; });
    EXPECT_EQ(rows, 3u);
    // Gives the engine's text for a refused change and "changed" for one that went through, so a
    // change that succeeds fails the comparison.
    const auto refusal = [&](const std::function<void()>& change) {
        try {
            change();
        } catch (const db::DbError& e) {
            return std::string(e.what());
        }
        return std::string("changed");
    };
    EXPECT_EQ(refusal([&] { d.Execute("DELETE FROM cProduct"); }), "attempt to write a readonly database");
    EXPECT_EQ(refusal([&] {
                  // Opening the record set and moving to a row are reads and have to work here;
                  // only Delete should be refused. An earlier failure would bring another text and
                  // fail the comparison.
                  auto rs = d.OpenRecordset(db::Query::accountRows("cProduct", "acme"));
                  rs.MoveFirst();
                  rs.Delete();
              }),
              "attempt to write a readonly database");
    d.Close();
    EXPECT_EQ(tableRows(file, "cProduct"), before);
    EXPECT_EQ(std::filesystem::exists(tmp.path() / (std::string(sample::kFileName) + "-journal")), false);
}

TEST(Database, LeavesTheJournalModeAsTheFileHasIt)
{
    for (const std::string mode : {"delete", "wal"}) {
        TempFolder tmp;
        sample::write(tmp.path(), kTestPassword, {.withFiles = false});
        const auto file = tmp.path() / sample::kFileName;
        executeDirect(file, "PRAGMA journal_mode = " + mode);
        {
            // The scope ends the record set and then the connection before the journal mode and
            // integrity are read, so those checks see the file as it was left.
            db::Database d;
            d.Open(file.string(), kTestPassword);
            auto rs = d.OpenRecordset(db::Query::accountRows("cProduct", "acme"));
            rs.MoveFirst();
            rs.Edit();
            rs.SetField("opstatus", std::string("D"));
            rs.Update();
            rs.MoveNext();
            rs.Delete();
        }
        EXPECT_EQ(scalar(file, "PRAGMA journal_mode"), mode);
        EXPECT_EQ(integrityCheck(file), "ok");
    }
}
