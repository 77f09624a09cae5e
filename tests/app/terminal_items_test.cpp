// The command line's progress on standard error: its pace by the clock, the backup's bytes and time,
// the pass and the run's rows, plain lines where no redraw may be sent, and the waits beside it.
#include "app/terminal_items.h"
#include "tests/app/kept_records.h"
#include "tests/support/scripted_items.h"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kRedraw = "\r\x1b[K";

// One call on the items, made once the clock has gone on by `after`.
struct Step {
    std::chrono::milliseconds after;
    std::variant<run::RowProgress, std::uintmax_t> call;  // a pass's row, or the backup's bytes
};

struct PaceCase {
    const char* name;
    bool plain;
    bool quiet;
    std::vector<Step> steps;
    std::string shown;
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class TerminalProgress : public ::testing::TestWithParam<PaceCase> {};

TEST_P(TerminalProgress, ShowsTheBackupThenThePassesAtMostAtItsPace)
{
    const PaceCase& c = GetParam();
    const File in(std::tmpfile());
    const File errors(std::tmpfile());
    SteppedWaitClock clock;
    {
        TerminalItems terminal({in.get(), errors.get(), false, true, c.plain}, true);
        terminal.setClock(clock);
        terminal.setQuiet(c.quiet);
        for (const Step& step : c.steps) {
            clock.advance(step.after);
            if (const auto* row = std::get_if<run::RowProgress>(&step.call))
                terminal.rowProgress(*row);
            else
                EXPECT_TRUE(terminal.backingUp(std::get<std::uintmax_t>(step.call)));
        }
    }
    EXPECT_EQ(contentOf(errors.get()), c.shown);
}

const std::string kDocindx = "pass 1 of 21, Docindx ";
const std::string kLetters = "pass 4 of 21, MasterFileRecord Letters ";

// A backup of three readings, then Docindx's three rows and Letters' two, each a tenth of a second apart.
std::vector<Step> aRun()
{
    return {{0ms, std::uintmax_t{0}},
            {100ms, std::uintmax_t{1'500}},
            {1900ms, std::uintmax_t{12'345'678}},
            {100ms, run::RowProgress{"Docindx", 1, 3}},
            {100ms, run::RowProgress{"Docindx", 2, 3}},
            {100ms, run::RowProgress{"Docindx", 3, 3}},
            {100ms, run::RowProgress{"MasterFileRecord Letters", 1, 2}},
            {100ms, run::RowProgress{"MasterFileRecord Letters", 2, 2}}};
}

INSTANTIATE_TEST_SUITE_P(
    Paces, TerminalProgress,
    ::testing::Values(
        // Five a second at most, however often the run reports; a new pass waits its turn too.
        PaceCase{"RedrawnInPlace", false, false, aRun(),
                 kRedraw + "Backing up the database: 0 bytes written, 0 s"
                     + kRedraw + "Backing up the database: 12.3 MB written, 2 s"
                     + kRedraw + kDocindx + "[####################..........] 2/3, 2 rows in all"
                     + kRedraw + kLetters + "[###############...............] 1/2, 4 rows in all"
                     + kRedraw},
        // No escape at all, and a line a second at most.
        PaceCase{"PlainLines", true, false, aRun(),
                 "Backing up the database: 0 bytes written, 0 s\n"
                 "Backing up the database: 12.3 MB written, 2 s\n"},
        PaceCase{"Quiet", false, true, aRun(), ""},
        // A pass's name the run does not know goes without a number.
        PaceCase{"AnotherPass", false, false, {{0ms, run::RowProgress{"Other", 1, 0}}},
                 kRedraw + "Other [..............................] 1/0, 1 row in all" + kRedraw},
        PaceCase{"LongBackup", true, false,
                 {{0ms, std::uintmax_t{999}}, {125s, std::uintmax_t{4'000'000'000'000}}},
                 "Backing up the database: 999 bytes written, 0 s\n"
                 "Backing up the database: 4.0 TB written, 2 min 05 s\n"}),
    [](const ::testing::TestParamInfo<PaceCase>& info) { return std::string(info.param.name); });

TEST(TerminalWait, ShowsBesideTheBarUntilTheNextRow)
{
    const File in(std::tmpfile());
    const File errors(std::tmpfile());
    SteppedWaitClock clock;
    {
        TerminalItems terminal({in.get(), errors.get(), false, true}, true);
        terminal.setClock(clock);
        terminal.rowProgress({"MasterFileRecord Letters", 256, 301, ""});
        // A standby names itself: its name may hold what would work the terminal.
        clock.advance(1s);
        terminal.rowProgress({"MasterFileRecord Letters", 256, 301, "Waiting for the standby \"b\x1b]0;x\x07\": 6.0 s"});
        clock.advance(1s);
        terminal.rowProgress({"MasterFileRecord Letters", 256, 301, "Waiting for the standby \"b\x1b]0;x\x07\": 7.0 s"});
        clock.advance(1s);
        terminal.rowProgress({"MasterFileRecord Letters", 257, 301, ""});
    }
    const std::string bar = kLetters + "[#########################.....] ";
    EXPECT_EQ(contentOf(errors.get()),
              kRedraw + bar + "256/301, 256 rows in all"
              + kRedraw + bar + "256/301, 256 rows in all  Waiting for the standby \"b\\x1B]0;x\\x07\": 6.0 s"
              + kRedraw + bar + "256/301, 256 rows in all  Waiting for the standby \"b\\x1B]0;x\\x07\": 7.0 s"
              + kRedraw + bar + "257/301, 257 rows in all"
              + kRedraw);
}

// The window's messages of one ending, and the words a front end adds, make one line, what is
// said before a question shows before it, and a line break in a message cannot start another.
TEST(TerminalLines, TheMessagesOfOneEndingMakeOneLine)
{
    const File in(std::tmpfile());
    const File errors(std::tmpfile());
    {
        TerminalItems terminal({in.get(), errors.get(), false, false}, true);
        terminal.showMessage({"Error during Notes - Import Cancelled", run::Buttons::Ok});
        terminal.showMessage({"The audit file /x/Import.Aud is incomplete: No space left on device",
                              run::Buttons::Ok});
        terminal.say("the summary could not be written");
        terminal.showMessage({"Account Deletion Completed", run::Buttons::Ok});
        terminal.showMessage({"After the run,\n1 row is still live.", run::Buttons::Ok});
    }
    EXPECT_EQ(contentOf(errors.get()),
              "purgewell-run: Error during Notes - Import Cancelled. The audit file /x/Import.Aud is incomplete: No"
              " space left on device. the summary could not be written\n"
              "purgewell-run: Account Deletion Completed. After the run,\\x0A1 row is still live.\n");
}

} // namespace
