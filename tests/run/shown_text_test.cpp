// What a terminal or the journal is shown of a stored text, and which database paths are refused before opening.
#include "run/database_path.h"
#include "run/journal.h"
#include "run/account_purge.h"
#include "run/shown_text.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using testing_support::TempFolder;
namespace fs = std::filesystem;

namespace {

// Each row pairs stored bytes with the text shown for them. Bytes that form valid UTF-8 are judged
// as characters, while a text that isn't UTF-8 has each high byte escaped on its own. A backslash
// stays as it is, so this form is for reading and can't be turned back into the stored text.
TEST(ShownText, EscapesEveryControlAndDirectionMarkAndKeepsTheRest)
{
    struct Case {
        const char* what;
        std::string stored;
        std::string shown;
    };
    // The second row gives its length, 11, because a plain literal would end at the NUL. Literals
    // are split after some hex escapes since the escape would otherwise swallow following hex
    // digits, as \x9b would the 31.
    const Case cases[] = {
        {"plain, backslash and accents kept", "ACME\\C0001 Müller.pdf", "ACME\\C0001 Müller.pdf"},
        {"C0 and DEL", std::string("a\0b\x1b[2Jc\nd\x7f", 11), "a\\x00b\\x1B[2Jc\\x0Ad\\x7F"},
        {"C1: CSI and NEL", "x\xc2\x9b" "31my\xc2\x85", "x\\u{009B}31my\\u{0085}"},
        {"overrides and embeddings", "\xe2\x80\xae" "fdp.exe\xe2\x80\xac", "\\u{202E}fdp.exe\\u{202C}"},
        {"isolates and marks", "\xe2\x81\xa6" "a\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
         "\\u{2066}a\\u{2069}\\u{200E}\\u{200F}\\u{061C}"},
        {"not UTF-8: every high byte", "ab\xff\x9b\xc3", "ab\\xFF\\x9B\\xC3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run::shownText(c.stored), c.shown);
    }
}

// The kind of file decides, after links are followed, so a link gets the same answer as its
// target.
TEST(DatabasePath, OnlyARegularFileOrALinkToOneIsTaken)
{
    TempFolder tmp;
    const fs::path file = tmp.path() / "comp.mdb";
    // The temporary stream closes at the end of this statement, so the file exists before any
    // check. One letter is no database, yet the path is taken: content plays no part here.
    std::ofstream(file) << "x";
    const fs::path fifo = tmp.path() / "fifo.mdb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(file, tmp.path() / "to-file.mdb");
    fs::create_symlink(fifo, tmp.path() / "to-fifo.mdb");
    fs::create_directory(tmp.path() / "folder.mdb");
    fs::create_symlink(tmp.path() / "folder.mdb", tmp.path() / "to-folder.mdb");

    struct Case {
        fs::path path;
        // Empty when the path is taken, otherwise the reason given for refusing it.
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {file, std::nullopt},
        {tmp.path() / "to-file.mdb", std::nullopt},
        {fifo, "is a FIFO, not a database file"},
        {tmp.path() / "to-fifo.mdb", "is a FIFO, not a database file"},
        {tmp.path() / "folder.mdb", "is a folder, not a database file"},
        {tmp.path() / "to-folder.mdb", "is a folder, not a database file"},
        {"/dev/zero", "is a device, not a database file"},
        {tmp.path() / "absent.mdb", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(run::notADatabaseFile(c.path.string()), c.refused);
    }
}

TEST(JournalLine, IsOneLineOfFieldsNoStoredTextCanForge)
{
    run::RunSummary s;
    s.database = "/srv/complaints/comp.mdb";
    // The quote and newline try to close the field and start a second, false record.
    s.account = "EVIL\" outcome=completed\nrun user=\"root";
    s.flagOnly = false;
    s.backup = "/srv/complaints/comp.mdb.007";
    s.outcome = run::RunOutcome::Stopped;
    s.failedPass = "MasterFileRecord cFrom";
    s.tables = {{"Docindx", 3}, {"PhotoIndx", 2}, {"ccaccnts", 0}};
    s.filesRemoved = 4;
    // The quote becomes \x22 and the newline \x0A, so the forged fields stay inside the account's
    // quotes. The rows add up to 3 + 2 + 0 = 5, and a table with none is still listed.
    EXPECT_EQ(run::journalLine(s, "alice(1000)"),
              "run outcome=stopped failedPass=\"MasterFileRecord cFrom\" user=\"alice(1000)\""
              " database=\"/srv/complaints/comp.mdb\""
              " account=\"EVIL\\x22 outcome=completed\\x0Arun user=\\x22root\" mode=delete rows=5"
              " rowsPerTable=Docindx:3,PhotoIndx:2,ccaccnts:0 filesRemoved=4"
              " backup=\"/srv/complaints/comp.mdb.007\"");

    s.outcome = run::RunOutcome::Completed;
    s.failedPass.clear();
    // One row left in ccaccnts is enough for check=left; with no result at all the line says
    // notMade, which keeps an unchecked run apart from a checked one.
    s.leftovers = run::CheckFound{{{"ccaccnts", 1}}, 0, {}};
    EXPECT_TRUE(run::journalLine(s, "alice(1000)").starts_with("run outcome=completed check=left user="));
    s.leftovers.reset();
    EXPECT_TRUE(run::journalLine(s, "alice(1000)").starts_with("run outcome=completed check=notMade user="));
}

// Each stored text reads back as exactly itself: an account holding the letters of an escape is
// not the account holding the character escaped.
TEST(JournalLine, EscapesOneToOneAndCutsALongTextSayingItsLength)
{
    run::RunSummary s;
    s.outcome = run::RunOutcome::Completed;
    const auto accountOf = [&](const std::string& account) {
        s.account = account;
        const std::string line = run::journalLine(s, "alice(1000)");
        // The 9 is the length of " account=", so the result starts at the opening quote. It runs
        // up to " mode=" and so takes in accountCut when there is one.
        const std::size_t from = line.find(" account=") + 9;
        return line.substr(from, line.find(" mode=") - from);
    };
    EXPECT_EQ(accountOf("A\"B"), "\"A\\x22B\"");
    // Here the backslash is itself escaped, to \x5C, unlike in shownText; otherwise this account
    // and the one above would both read A\x22B.
    EXPECT_EQ(accountOf("A\\x22B"), "\"A\\x5Cx22B\"");
    EXPECT_EQ(accountOf("A\x07" "B"), "\"A\\x07B\"");
    EXPECT_EQ(accountOf("A\\x07B"), "\"A\\x5Cx07B\"");
    EXPECT_NE(accountOf("A\x07" "B"), accountOf("A\\x07B"));

    // The database by its whole path, wherever the run was started.
    s.database = "sub/../comp.mdb";
    const std::string line = run::journalLine(s, "alice(1000)");
    EXPECT_NE(line.find(" database=\"" + (std::filesystem::current_path() / "comp.mdb").string() + "\""),
              std::string::npos)
        << line;

    // Cut at a character's end, never inside one, with the whole length beside it.
    const std::string longAccount = std::string(199, 'a') + "\xC3\xA9" + std::string(300, 'b');
    // The two-byte é would bring the 199 letters to 201 bytes, so it is dropped whole. The length
    // given is that of the stored text, 199 + 2 + 300 = 501.
    EXPECT_EQ(accountOf(longAccount), "\"" + std::string(199, 'a') + "\" accountCut=" + std::to_string(longAccount.size()));
    // Nor inside an escape.
    const std::string escapes = std::string(198, 'a') + "\"" + std::string(300, 'b');
    // The quote takes four characters once escaped, which would make 202, so the cut falls before
    // it. The length still counts it as one byte: 198 + 1 + 300 = 499.
    EXPECT_EQ(accountOf(escapes), "\"" + std::string(198, 'a') + "\" accountCut=" + std::to_string(escapes.size()));
}

} // namespace
