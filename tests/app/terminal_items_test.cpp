// The command line's progress line while a run waits before a batch: the wait's text beside the bar,
// the server's names in it made harmless, and gone with the next row.
#include "app/terminal_items.h"
#include "tests/app/kept_records.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

TEST(TerminalWait, ShowsBesideTheBarUntilTheNextRow)
{
    const File in(std::tmpfile());
    const File errors(std::tmpfile());
    {
        TerminalItems terminal({in.get(), errors.get(), false, true}, "ACME", true, true);
        terminal.rowProgress({"MasterFileRecord Letters", 256, 301, ""});
        // A standby names itself: its name may hold what would work the terminal.
        terminal.rowProgress({"MasterFileRecord Letters", 256, 301, "Waiting for the standby \"b\x1b]0;x\x07\": 6.0 s"});
        terminal.rowProgress({"MasterFileRecord Letters", 256, 301, "Waiting for the standby \"b\x1b]0;x\x07\": 7.0 s"});
        terminal.rowProgress({"MasterFileRecord Letters", 257, 301, ""});
    }
    const std::string bar = "MasterFileRecord Letters [#########################.....] ";
    EXPECT_EQ(contentOf(errors.get()),
              "\r\x1b[K" + bar + "256/301"
              "\r\x1b[K" + bar + "256/301  Waiting for the standby \"b\\x1B]0;x\\x07\": 6.0 s"
              "\r\x1b[K" + bar + "256/301  Waiting for the standby \"b\\x1B]0;x\\x07\": 7.0 s"
              "\r\x1b[K" + bar + "257/301"
              "\r\x1b[K");
}

} // namespace
