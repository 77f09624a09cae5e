// The window program on a real display, caught at its start-up warning with the password taken: no core file, and its memory closed to the user's other processes.
#include "tests/app/x11_observer.h"
#include "tests/support/core_dumps.h"
#include "tests/support/scripted_items.h"
#include "tests/support/terminal_child.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

using namespace testing_support;

namespace {

TEST(WindowProgram, AtItsStartUpWarningItCannotDumpACoreNorBeReadByTheUsersOtherProcesses)
{
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under tests/app/with_x11.sh";
    X11Observer x11;
    x11.waitForWindowManager();
    // Not root, whose processes may read any process's memory.
    TerminalChild window({PURGEWELL_WINDOW_COMMAND}, commandEnvironment(kTestPassword, true),
                         {.user = unprivilegedUser()});
    // The warning is up once the window manager lists a window of the program.
    const std::vector<uint32_t> ours{static_cast<uint32_t>(window.pid())};
    x11.waitUntil(x11.root(), [&] {
        for (const uint32_t client : x11.items(x11.root(), "_NET_CLIENT_LIST")) {
            if (x11.items(client, "_NET_WM_PID") == ours)
                return true;
        }
        return false;
    });

    EXPECT_EQ(coreSizeLimit(window.pid()), "0 0");
    EXPECT_FALSE(memoryOpenToItsUser(window.pid()));

    // Asked to end, it closes the warning and the window.
    ASSERT_EQ(::kill(window.pid(), SIGTERM), 0);
    int status = -1;
    ASSERT_NO_THROW(status = window.finish());
    EXPECT_EQ(status, 0) << window.terminal();
}

} // namespace
