// The audit entry layout, the date-time text, an audit file that cannot be written, and the names
// it is never opened under.
#include "run/audit_file.h"
#include "tests/support/audit_fault_device.h"
#include "tests/support/audit_open_faults.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/file_tree.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

using namespace testing_support;


// Exercises the audit file from its date text through entry layout and write failures to the
// refusal of unsuitable paths. The entry tests open an AuditFile in a temporary folder, write
// through it with a clock the test sets, and compare the file's bytes with text built by hand. The
// fault tests make a write or a step of the open fail, through a file size limit or a fault
// device, then check both the kept first failure and what stayed on disk. The open tests put
// links, pipes, folders or a rival AuditFile at the path and require that a refused open changes
// nothing there. In all of them an entry is its text, the date-time and two CR LF pairs.
TEST(GeneralDateText, ShortDateSpaceLongTimeWithoutZoneAndOnlyTheDateAtMidnight)
{
    struct Case {
        QLocale locale;
        QDateTime when;
        std::string expected;
    };
    const QDate day(2006, 9, 27);
    // Midnight is judged to the second: 00:00:00.500 still gives the date alone, while 00:00:01
    // brings the time back. The last three rows show that field order, year length and the 12-hour
    // clock follow the locale passed in.
    const Case cases[] = {
        {testLocale(), QDateTime(day, QTime(17, 28, 35)), "27/09/2006 17:28:35"},
        {testLocale(), QDateTime(day, QTime(0, 0, 0)), "27/09/2006"},
        {testLocale(), QDateTime(day, QTime(0, 0, 1)), "27/09/2006 00:00:01"},
        {testLocale(), QDateTime(day, QTime(0, 0, 0, 500)), "27/09/2006"},
        {QLocale(QLocale::English, QLocale::UnitedStates), QDateTime(day, QTime(17, 28, 35)), "9/27/06 5:28:35 PM"},
        {QLocale(QLocale::German, QLocale::Germany), QDateTime(day, QTime(9, 5, 7)), "27.09.06 09:05:07"},
        {QLocale::c(), QDateTime(day, QTime(17, 28, 35)), "27 Sep 2006 17:28:35"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run::generalDateText(c.when, c.locale), c.expected) << c.locale.name().toStdString();
}

// Successive moments mostly differ in a single field, so a stamp carried over from the entry
// before would show up as a wrong line. The moments also run backwards, because a clock can be set
// back and the entry must still show what it reads.
TEST(AuditEntry, EachEntryCarriesTheTimeItWasWrittenAtAsTheClockMovesOnAndBack)
{
    struct Moment {
        QDate day;
        QTime time;
        const char* stamp;
    };
    const QDate day(2006, 9, 27);
    const QDate next(2006, 9, 28);
    const Moment moments[] = {
        {day, QTime(17, 28, 35), "27/09/2006 17:28:35"},
        {day, QTime(17, 28, 35, 999), "27/09/2006 17:28:35"},
        {day, QTime(17, 28, 36), "27/09/2006 17:28:36"},
        {day, QTime(17, 29, 36), "27/09/2006 17:29:36"},
        {day, QTime(18, 29, 36), "27/09/2006 18:29:36"},
        {next, QTime(18, 29, 36), "28/09/2006 18:29:36"},    // only the date moved
        {day, QTime(18, 29, 36), "27/09/2006 18:29:36"},     // the clock set back a day
        {day, QTime(18, 29, 35, 500), "27/09/2006 18:29:35"},
        {next, QTime(0, 0), "28/09/2006"},
        {next, QTime(0, 0, 0, 500), "28/09/2006"},
        {next, QTime(0, 0, 1), "28/09/2006 00:00:01"},
    };
    TempFolder tmp;
    FixedClock clock;
    run::AuditFile audit(clock, testLocale());
    ASSERT_TRUE(audit.open(tmp.path() / "Import.Aud"));
    std::string expected;
    for (const Moment& m : moments) {
        // The clock is changed after the audit file was built on it, so each write has to read it
        // afresh.
        clock.when = QDateTime(m.day, m.time);
        audit.write("Entry");
        expected += std::string("Entry") + m.stamp + "\r\n\r\n";
    }
    audit.close();
    EXPECT_EQ(fileBytes(tmp.path() / "Import.Aud"), expected);
}

// Zones are 14 characters wide, and the padding is 14 minus the length modulo 14. A length of 44
// leaves 2 over and gets 12 spaces, while 56 sits on a boundary and gets a full 14, so two zones
// never run together.
TEST(AuditEntry, ZonePaddingGoesToTheNextZoneAndAWholeZoneFromABoundary)
{
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 14}, {1, 13}, {13, 1}, {14, 14}, {44, 12},
                                                         {46, 10}, {48, 8}, {56, 14}, {57, 13}};
    for (const auto& [length, spaces] : cases)
        EXPECT_EQ(run::padToNextZone(std::string(length, 'x')), std::string(spaces, ' ')) << length;
    // Characters count, not bytes.
    EXPECT_EQ(run::padToNextZone("Müller"), std::string(8, ' '));
}

TEST(AuditEntry, TextDateTimeThenTwoLineEndsAndTheZonedEntry)
{
    TempFolder tmp;
    FixedClock clock;
    run::AuditFile audit(clock, testLocale());
    ASSERT_TRUE(audit.open(tmp.path() / "Import.Aud"));
    audit.write("Audit File Opened");
    // The first text is 46 characters long, so 10 spaces carry the second to column 56, the next
    // multiple of 14. The stamp follows the second text with no padding.
    audit.writeZoned("MasterFileRecord Function Exit - Table Letters", "+ - No Records");
    // An empty text still makes an entry, consisting of the stamp and the line ends alone.
    audit.write("");
    audit.write("Notes: Müller € Deleted");
    // Midnight shortens the last stamp to the date, so entries in one file can have stamps of
    // different lengths.
    clock.when = QDateTime(QDate(2006, 9, 28), QTime(0, 0));
    audit.write("Account Deletion Completed");
    audit.close();
    EXPECT_FALSE(audit.firstFailure());
    EXPECT_EQ(fileBytes(tmp.path() / "Import.Aud"),
              "Audit File Opened27/09/2006 17:28:35\r\n\r\n"
              "MasterFileRecord Function Exit - Table Letters          + - No Records27/09/2006 17:28:35\r\n\r\n"
              "27/09/2006 17:28:35\r\n\r\n"
              "Notes: Müller € Deleted27/09/2006 17:28:35\r\n\r\n"
              "Account Deletion Completed28/09/2006\r\n\r\n");
}

TEST(AuditEntry, EachEntryIsInTheFileAsSoonAsItIsWritten)
{
    TempFolder tmp;
    FixedClock clock;
    run::AuditFile audit(clock, testLocale());
    ASSERT_TRUE(audit.open(tmp.path() / "Import.Aud"));
    audit.write("one");
    // The file is read while the audit is still open, so an entry kept in the program's own buffer
    // until the close would fail here.
    EXPECT_EQ(fileBytes(tmp.path() / "Import.Aud"), "one27/09/2006 17:28:35\r\n\r\n");
}

TEST(AuditEntry, ANewRunTruncatesTheOldFile)
{
    TempFolder tmp;
    FixedClock clock;
    run::AuditFile audit(clock, testLocale());
    { std::ofstream(tmp.path() / "Import.Aud") << std::string(500, 'x'); }
    // The planted 500 bytes are longer than the 28-byte entry written next; without truncation the
    // rest of them would follow it.
    ASSERT_TRUE(audit.open(tmp.path() / "Import.Aud"));
    audit.write("fresh");
    audit.close();
    EXPECT_EQ(fileBytes(tmp.path() / "Import.Aud"), "fresh27/09/2006 17:28:35\r\n\r\n");
}

TEST(AuditFaults, FailuresCarryTheFileSystemsMessageAndAreKept)
{
    TempFolder tmp;
    FixedClock clock;
    run::AuditFile audit(clock, testLocale());

    // A folder in the file's place makes the open itself fail, and the system's own text for that
    // error becomes the first failure.
    std::filesystem::create_directory(tmp.path() / "Import.Aud");
    EXPECT_FALSE(audit.open(tmp.path() / "Import.Aud"));
    EXPECT_EQ(audit.firstFailure().value_or(""), "Is a directory");
    // After a failed open there is no file to write to, and write throws instead of dropping the
    // entry silently.
    EXPECT_THROW(audit.write("x"), run::AuditError);

    // The same object can be opened again after a failed open.
    ASSERT_TRUE(audit.open(tmp.path() / "full.Aud"));
    {
        // A limit of zero bytes lets the open succeed but no entry grow the file. The limit ends
        // with this block, before the later writes.
        const FileSizeLimit full(0);
        try {
            audit.write("Audit File Opened");
            ADD_FAILURE() << "a write to a full disk reported success";
        } catch (const run::AuditError& e) {
            EXPECT_STREQ(e.what(), "File too large");
        }
    }
    audit.close();
    // Closing does not clear the failure, so a caller can still ask for it once the file is shut.
    EXPECT_EQ(audit.firstFailure().value_or(""), "File too large");

    // The fault device fails exactly the k-th entry; the others land.
    AuditFaultDevice faults;
    audit.setFaults(&faults);
    faults.failEntryNumber(2);
    ASSERT_TRUE(audit.open(tmp.path() / "k.Aud"));
    EXPECT_FALSE(audit.firstFailure()) << "a new open starts with a clean record";
    audit.write("first");
    EXPECT_THROW(audit.write("second"), run::AuditError);
    // One failed entry neither closes the file nor blocks the next, so the third lands straight
    // after the first.
    audit.write("third");
    audit.close();
    EXPECT_EQ(fileBytes(tmp.path() / "k.Aud"), "first27/09/2006 17:28:35\r\n\r\nthird27/09/2006 17:28:35\r\n\r\n");
    EXPECT_EQ(audit.firstFailure().value_or(""), "No space left on device");
}

// A disk that fills in the middle of an entry: what was written of it is cut off again, so the
// error entry that follows starts where the last whole entry ends; a batch's held entries reach
// the file together or not at all, and a batch not saved is cut off again.
TEST(AuditFaults, ATornEntryIsCutBackAndABatchsEntriesLandTogetherOrNotAtAll)
{
    TempFolder tmp;
    FixedClock clock;
    run::AuditFile audit(clock, testLocale());
    const std::string stamp = "27/09/2006 17:28:35\r\n\r\n";
    ASSERT_TRUE(audit.open(tmp.path() / "Import.Aud"));
    audit.write("Docindx Function entered ");
    // The size so far is 48 bytes: 25 of text, 19 of date-time and 4 of line ends. The limit below
    // is set from it.
    const auto whole = static_cast<rlim_t>(fileBytes(tmp.path() / "Import.Aud").size());
    {
        // Room for a few bytes of the next entry only.
        const FileSizeLimit full(whole + 7);
        EXPECT_THROW(audit.write("Docindx: bulk\\f1222.pdf Deleted"), run::AuditError);
    }
    EXPECT_EQ(fileBytes(tmp.path() / "Import.Aud"), "Docindx Function entered " + stamp);
    audit.write("Error Occured: File too large");

    // Held, then cut back to the batch's mark: nothing of it reaches the file.
    const long long mark = audit.mark();
    audit.holdEntries();
    audit.write("Letters: L-1 Deleted");
    // Checked between the write and the release, to show that a held entry is not yet in the file.
    EXPECT_EQ(fileBytes(tmp.path() / "Import.Aud"),
              "Docindx Function entered " + stamp + "Error Occured: File too large" + stamp);
    audit.cutBack(mark);
    audit.releaseEntries();
    // Held, one taken off again, then released: the others land in one piece.
    audit.holdEntries();
    audit.write("Letters: L-1 Deleted");
    // A mark taken while entries are held counts those already held. Cutting back to it removes
    // L-2 and keeps L-1, which the release then writes.
    const long long second = audit.mark();
    audit.write("Letters: L-2 Deleted");
    audit.cutBack(second);
    audit.releaseEntries();
    audit.write("MasterFileRecord Function Complete and Exit");
    audit.close();
    EXPECT_EQ(fileBytes(tmp.path() / "Import.Aud"), "Docindx Function entered " + stamp
                                                        + "Error Occured: File too large" + stamp + "Letters: L-1 Deleted"
                                                        + stamp + "MasterFileRecord Function Complete and Exit" + stamp);
    // The successful writes since then do not replace the recorded failure; the first one stays
    // until a new open.
    EXPECT_EQ(audit.firstFailure().value_or(""), "File too large");
}

namespace {

// Every name under the folder, with what each regular file holds or where each link leads.
std::map<std::string, std::string> folderState(const std::filesystem::path& root)
{
    std::map<std::string, std::string> state;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = e.path().lexically_relative(root).generic_string();
        // The link test must come first, since is_regular_file follows a link and would report the
        // target's kind. Reading the link rather than its target also works when the target does
        // not exist.
        if (e.is_symlink())
            state[name] = "link to " + std::filesystem::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            state[name] = fileBytes(e.path());
        else
            state[name] = e.is_directory() ? "folder" : "other";
    }
    return state;
}

} // namespace

TEST(AuditOpen, ANameThatIsNotARegularFileWithOneNameIsRefusedAndLeftAsItWas)
{
    struct Case {
        const char* name;
        // Sets up the obstacle at the audit path, along with any file or folder in the same
        // temporary folder that it refers to.
        std::function<void(const std::filesystem::path& folder, const std::filesystem::path& audit)> plant;
        std::string reason;
    };
    const Case cases[] = {
        {"a link to the database",
         [](const auto& folder, const auto& audit) {
             plantFile(folder / "comp.mdb", "the live database");
             std::filesystem::create_symlink("comp.mdb", audit);
         },
         "it is a symbolic link"},
        {"a link out of the folder",
         [](const auto& folder, const auto& audit) {
             plantFile(folder / "elsewhere" / "report.txt", "someone else's file");
             std::filesystem::create_symlink(folder / "elsewhere" / "report.txt", audit);
         },
         "it is a symbolic link"},
        {"a link to nothing", [](const auto&, const auto& audit) { std::filesystem::create_symlink("made-by-link", audit); },
         "it is a symbolic link"},
        {"a link to a folder",
         [](const auto& folder, const auto& audit) {
             std::filesystem::create_directory(folder / "sub");
             std::filesystem::create_symlink("sub", audit);
         },
         "it is a symbolic link"},
        {"a link to a device", [](const auto&, const auto& audit) { std::filesystem::create_symlink("/dev/full", audit); },
         "it is a symbolic link"},
        {"another name of the database",
         [](const auto& folder, const auto& audit) {
             plantFile(folder / "comp.mdb", "the live database");
             std::filesystem::create_hard_link(folder / "comp.mdb", audit);
         },
         "it has more than one hard link"},
        {"a pipe nobody reads", [](const auto&, const auto& audit) { ASSERT_EQ(::mkfifo(audit.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"a folder", [](const auto&, const auto& audit) { std::filesystem::create_directory(audit); }, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        const auto path = tmp.path() / "Import.Aud";
        c.plant(tmp.path(), path);
        // The snapshot is taken after planting and compared after the refused open and write. It
        // would reveal a truncated database, a changed link or a file newly created through the
        // dangling link.
        const auto before = folderState(tmp.path());
        FixedClock clock;
        run::AuditFile audit(clock, testLocale());
        EXPECT_FALSE(audit.open(path));
        EXPECT_FALSE(audit.isOpen());
        EXPECT_EQ(audit.firstFailure().value_or(""), c.reason);
        EXPECT_THROW(audit.write("Audit File Opened"), run::AuditError);
        EXPECT_EQ(folderState(tmp.path()), before);
    }
}

TEST(AuditOpen, APipeWithAReaderIsRefusedAndGetsNothing)
{
    TempFolder tmp;
    const auto path = tmp.path() / "Import.Aud";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // O_NONBLOCK lets the read end open with no writer present. With a reader in place, opening
    // the pipe for writing can succeed, so the refusal has to come from the kind of file.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    FixedClock clock;
    run::AuditFile audit(clock, testLocale());
    EXPECT_FALSE(audit.open(path));
    EXPECT_EQ(audit.firstFailure().value_or(""), "it is not a regular file");
    EXPECT_THROW(audit.write("Audit File Opened"), run::AuditError);
    char byte = 0;
    // A read of 0 means end of file: no bytes are waiting and no writer still holds the pipe open.
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "something reached the pipe";
    ::close(reader);
}

// Both audit files live in one process, so the lock has to keep two openers apart even there.
TEST(AuditOpen, TheFileIsLockedFromOpenToCloseAndASecondOpenTruncatesNothing)
{
    TempFolder tmp;
    const auto path = tmp.path() / "Import.Aud";
    FixedClock clock;
    run::AuditFile first(clock, testLocale());
    run::AuditFile second(clock, testLocale());
    ASSERT_TRUE(first.open(path));
    first.write("first");
    EXPECT_FALSE(second.open(path));
    EXPECT_EQ(second.firstFailure().value_or(""), "another run is using it");
    EXPECT_THROW(second.write("second"), run::AuditError);
    first.write("first again");
    // The first file's entries are intact, so the lock is tested before anything is truncated, and
    // the first holder goes on writing undisturbed.
    EXPECT_EQ(fileBytes(path), "first27/09/2006 17:28:35\r\n\r\nfirst again27/09/2006 17:28:35\r\n\r\n");

    first.close();
    ASSERT_TRUE(second.open(path)) << "the lock ends with the close";
    second.write("second");
    EXPECT_EQ(fileBytes(path), "second27/09/2006 17:28:35\r\n\r\n");
    // The second file must give up its lock here, or the open in the block below would be refused.
    second.close();
    {
        run::AuditFile dropped(clock, testLocale());
        ASSERT_TRUE(dropped.open(path));
    }
    EXPECT_TRUE(second.open(path)) << "the lock ends when its holder is destroyed";
}

// Every listed fault is tried on a file that already has content, so a truncation made before the
// failing step would be seen.
TEST(AuditOpen, EachStepOfTheOpenCanFailAndThenTruncatesNothingAndHoldsNoLock)
{
    for (const AuditOpenFault& c : auditOpenFaults()) {
        SCOPED_TRACE(c.reason);
        TempFolder tmp;
        const auto path = tmp.path() / "Import.Aud";
        plantFile(path, "the last run's entries");
        FixedClock clock;
        run::AuditFile audit(clock, testLocale());
        AuditFaultDevice faults;
        audit.setFaults(&faults);
        faults.failOpenStep(c.step, c.error);
        EXPECT_FALSE(audit.open(path));
        EXPECT_EQ(audit.firstFailure().value_or(""), c.reason);
        EXPECT_EQ(fileBytes(path), "the last run's entries");

        // A separate object opens the same path while the first still exists, which shows that the
        // failed open released its lock at once and not on destruction.
        run::AuditFile other(clock, testLocale());
        EXPECT_TRUE(other.open(path)) << "a refused open keeps no lock";
        // Closing frees the lock for the retry below, which runs with the fault switched off on
        // the object that failed before.
        other.close();
        faults.failOpenStep(std::nullopt);
        ASSERT_TRUE(audit.open(path));
        EXPECT_EQ(fileBytes(path), "");
    }
}
