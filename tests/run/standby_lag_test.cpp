// How far behind a standby is, from the run's readings of the server, and the setting that bounds it.
#include "run/account_purge.h"
#include "run/standby_lag.h"
#include "tests/support/run_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// One reading of the server: when, how far it had written, each standby's replayed position;
// and the standby furthest behind then, with its lag in seconds.
struct Reading {
    int at;
    std::uint64_t written;
    std::vector<db::Standby> standbys;
    std::optional<std::pair<std::string, int>> furthest;
};

struct LagCase {
    const char* name;
    std::vector<Reading> readings;
};

void PrintTo(const LagCase& c, std::ostream* os) { *os << c.name; }

const LagCase kLagCases[] = {
    {"CaughtUpIsNotBehind", {{0, 100, {{"a", 100}}, std::nullopt}, {5, 200, {{"a", 200}}, std::nullopt}}},
    // Behind the newest reading only: it was written just now.
    {"BehindTheNewestReadingOnly", {{0, 100, {{"a", 100}}, std::nullopt}, {5, 200, {{"a", 150}}, {{"a", 0}}}}},
    // Nothing new written while the standby stands still: it falls further behind all the same.
    {"StandingStillFallsBehind",
     {{0, 100, {{"a", 50}}, {{"a", 0}}}, {3, 100, {{"a", 50}}, {{"a", 3}}}, {9, 300, {{"a", 50}}, {{"a", 9}}}}},
    {"ReplayingCatchesUpReadingByReading",
     {{0, 100, {{"a", 50}}, {{"a", 0}}},
      {4, 200, {{"a", 50}}, {{"a", 4}}},
      {6, 300, {{"a", 150}}, {{"a", 2}}},
      {7, 300, {{"a", 300}}, std::nullopt}}},
    {"TheFurthestOfTwo",
     {{0, 100, {{"near", 100}, {"far", 100}}, std::nullopt},
      {2, 200, {{"near", 200}, {"far", 100}}, {{"far", 0}}},
      {5, 300, {{"near", 250}, {"far", 150}}, {{"far", 3}}}}},
    // A standby seen once the others have replayed everything: behind since the newest reading.
    {"ALaterStandby",
     {{0, 100, {{"a", 100}}, std::nullopt},
      {4, 200, {{"a", 200}}, std::nullopt},
      {6, 200, {{"a", 200}, {"late", 10}}, {{"late", 2}}}}},
    // A log that goes back is another server's, after a failover: its standbys are measured anew.
    {"AfterAFailover",
     {{0, 500, {{"a", 100}}, {{"a", 0}}}, {8, 300, {{"b", 200}}, {{"b", 0}}}, {10, 300, {{"b", 200}}, {{"b", 2}}}}},
    {"NoStandby", {{0, 100, {}, std::nullopt}, {9, 200, {}, std::nullopt}}},
};

class StandbyLagReadings : public ::testing::TestWithParam<LagCase> {};

TEST_P(StandbyLagReadings, TheFurthestBehindSinceTheServerWroteWhatItHasNotReplayed)
{
    run::StandbyLag lag;
    for (const Reading& r : GetParam().readings) {
        SCOPED_TRACE("at " + std::to_string(r.at));
        const std::optional<run::StandbyBehind> got =
            lag.furthestBehind({r.written, r.standbys}, run::WaitClock::Time(std::chrono::seconds(r.at)));
        ASSERT_EQ(got.has_value(), r.furthest.has_value());
        if (got) {
            EXPECT_EQ(got->name, r.furthest->first);
            EXPECT_EQ(got->lag, std::chrono::seconds(r.furthest->second));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Readings, StandbyLagReadings, ::testing::ValuesIn(kLagCases),
                         [](const ::testing::TestParamInfo<LagCase>& info) { return std::string(info.param.name); });

struct SettingCase {
    const char* name;
    const char* text;  // nullptr: not set
    bool taken;
    std::optional<std::chrono::seconds> bound;
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

const SettingCase kSettingCases[] = {
    {"NotSet", nullptr, true, 5s},
    {"Empty", "", true, 5s},
    {"Seconds", "12", true, 12s},
    {"One", "1", true, 1s},
    {"TheMost", "3600", true, 3600s},
    {"Off", "off", true, std::nullopt},
    {"Zero", "0", false, std::nullopt},
    {"AboveTheMost", "3601", false, std::nullopt},
    {"Negative", "-5", false, std::nullopt},
    {"WithAUnit", "5s", false, std::nullopt},
    {"Blank", " 5", false, std::nullopt},
    {"Fraction", "2.5", false, std::nullopt},
    {"OffInCapitals", "OFF", false, std::nullopt},
    {"Overflowing", "99999999999999999999999", false, std::nullopt},
};

class StandbyLagSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(StandbyLagSetting, WholeSecondsUpToAnHourOrOffAndNothingElse)
{
    const SettingCase& c = GetParam();
    if (c.taken) {
        EXPECT_EQ(run::standbyLagSetting(c.text), c.bound);
        return;
    }
    try {
        (void)run::standbyLagSetting(c.text);
        FAIL() << "taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "PURGEWELL_STANDBY_LAG is \"" + std::string(c.text)
                                             + "\", but it takes whole seconds from 1 to 3600, or off");
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, StandbyLagSetting, ::testing::ValuesIn(kSettingCases),
                         [](const ::testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.name); });

// The setting as the environment gives it, for the one test.
class EnvironmentSetting {
public:
    EnvironmentSetting(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~EnvironmentSetting() { ::unsetenv(name_); }
    EnvironmentSetting(const EnvironmentSetting&) = delete;
    EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

private:
    const char* name_;
};

class StandbyLagChoice : public RunFixture {};

// Before the backup, so that a setting the run cannot go by costs no copy.
TEST_F(StandbyLagChoice, ASettingTheRunCannotGoByRefusesTheChoiceBeforeTheBackup)
{
    FixedPassword password;
    purge.setPasswordSetting(password);
    {
        const EnvironmentSetting setting("PURGEWELL_STANDBY_LAG", "5 seconds");
        purge.chooseDatabase(dbFile().string());
    }
    EXPECT_FALSE(purge.databaseOpen());
    EXPECT_EQ(items.shownTexts(), std::vector<std::string>{"The database " + dbFile().string()
                                                           + " was not backed up and not opened: PURGEWELL_STANDBY_LAG"
                                                             " is \"5 seconds\", but it takes whole seconds from 1 to"
                                                             " 3600, or off"});
    EXPECT_FALSE(std::filesystem::exists(dbFile().string() + ".001"));

    {
        const EnvironmentSetting setting("PURGEWELL_STANDBY_LAG", "off");
        purge.chooseDatabase(dbFile().string());
    }
    EXPECT_TRUE(purge.databaseOpen());
    EXPECT_EQ(purge.standbyLagBound, std::nullopt);
    purge.chooseDatabase(dbFile().string());
    EXPECT_EQ(purge.standbyLagBound, 5s);
}

} // namespace
