// The audit entry layout, the date-time text, and an audit file that cannot be written.
#include "run/audit_file.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace testing_support;

namespace {

std::string readAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(GeneralDateText, ShortDateSpaceLongTimeWithoutZoneAndOnlyTheDateAtMidnight)
{
    struct Case {
        QLocale locale;
        QDateTime when;
        std::string expected;
    };
    const QDate day(2006, 9, 27);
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
    audit.writeZoned("MasterFileRecord Function Exit - Table Letters", "+ - No Records");
    audit.write("");
    audit.write("Notes: Müller € Deleted");
    clock.when = QDateTime(QDate(2006, 9, 28), QTime(0, 0));
    audit.write("Account Deletion Completed");
    audit.close();
    EXPECT_FALSE(audit.firstFailure());
    EXPECT_EQ(readAll(tmp.path() / "Import.Aud"),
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
    EXPECT_EQ(readAll(tmp.path() / "Import.Aud"), "one27/09/2006 17:28:35\r\n\r\n");
}

TEST(AuditEntry, ANewRunTruncatesTheOldFile)
{
    TempFolder tmp;
    FixedClock clock;
    run::AuditFile audit(clock, testLocale());
    { std::ofstream(tmp.path() / "Import.Aud") << std::string(500, 'x'); }
    ASSERT_TRUE(audit.open(tmp.path() / "Import.Aud"));
    audit.write("fresh");
    audit.close();
    EXPECT_EQ(readAll(tmp.path() / "Import.Aud"), "fresh27/09/2006 17:28:35\r\n\r\n");
}

TEST(AuditFaults, FailuresCarryTheFileSystemsMessageAndAreKept)
{
    TempFolder tmp;
    FixedClock clock;
    run::AuditFile audit(clock, testLocale());

    std::filesystem::create_directory(tmp.path() / "Import.Aud");
    EXPECT_FALSE(audit.open(tmp.path() / "Import.Aud"));
    EXPECT_EQ(audit.firstFailure().value_or(""), "Is a directory");
    EXPECT_THROW(audit.write("x"), run::AuditError);

    std::filesystem::create_symlink("/dev/full", tmp.path() / "full.Aud");
    ASSERT_TRUE(audit.open(tmp.path() / "full.Aud"));
    try {
        audit.write("Audit File Opened");
        FAIL() << "a write to a full disk reported success";
    } catch (const run::AuditError& e) {
        EXPECT_STREQ(e.what(), "No space left on device");
    }
    audit.close();
    EXPECT_EQ(audit.firstFailure().value_or(""), "No space left on device");

    // The fault device fails exactly the k-th entry; the others land.
    audit.failEntryNumber(2);
    ASSERT_TRUE(audit.open(tmp.path() / "k.Aud"));
    EXPECT_FALSE(audit.firstFailure()) << "a new open starts with a clean record";
    audit.write("first");
    EXPECT_THROW(audit.write("second"), run::AuditError);
    audit.write("third");
    audit.close();
    EXPECT_EQ(readAll(tmp.path() / "k.Aud"), "first27/09/2006 17:28:35\r\n\r\nthird27/09/2006 17:28:35\r\n\r\n");
    EXPECT_EQ(audit.firstFailure().value_or(""), "No space left on device");
}
