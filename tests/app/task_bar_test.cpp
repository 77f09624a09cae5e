// The real window under a real window manager: out of the task bar, with its caption and close box.
#include "app/frm_purgewell.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/app/x11_observer.h"
#include "tests/support/scripted_items.h"

#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

using namespace testing_support;

namespace {

bool has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct Managed {
    const char* name;
    // Hidden and shown again before it is looked at: the window manager forgets a withdrawn
    // window's state, so the state must be told again.
    bool shownAgain;
};

void PrintTo(const Managed& m, std::ostream* os) { *os << m.name; }

class TaskBar : public ::testing::TestWithParam<Managed> {};

TEST_P(TaskBar, KeepsTheWindowOutOfTheTaskBarWithItsCaptionAndCloseBox)
{
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under tests/app/with_x11.sh";
    X11Observer x11;
    x11.waitForWindowManager();

    ScriptedDialogs dialogs;
    FixedPassword password;
    FixedClock clock;
    frmPurgewell frm(dialogs, password, clock, testLocale());
    frm.start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
    const auto id = static_cast<xcb_window_t>(frm.winId());
    if (GetParam().shownAgain) {
        frm.hide();
        // The window manager has let it go once it takes its WM_STATE away.
        x11.waitUntil(id, [&] { return x11.items(id, "WM_STATE").empty(); });
        frm.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
    }
    // Managed: framed, and listed where a task bar reads its windows from.
    x11.waitUntil(id, [&] { return x11.items(id, "_NET_FRAME_EXTENTS").size() == 4; });
    x11.waitUntil(x11.root(), [&] {
        const std::vector<uint32_t> clients = x11.items(x11.root(), "_NET_CLIENT_LIST");
        return std::find(clients.begin(), clients.end(), id) != clients.end();
    });

    const std::vector<std::string> state = x11.atomNames(id, "_NET_WM_STATE");
    EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_TASKBAR")) << ::testing::PrintToString(state);

    const std::vector<std::string> actions = x11.atomNames(id, "_NET_WM_ALLOWED_ACTIONS");
    EXPECT_TRUE(has(actions, "_NET_WM_ACTION_CLOSE")) << ::testing::PrintToString(actions);
    // The fixed dialog frame: no maximise button, no resizing.
    for (const char* none : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"})
        EXPECT_FALSE(has(actions, none)) << none << " in " << ::testing::PrintToString(actions);

    const std::vector<uint32_t> extents = x11.items(id, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    ASSERT_EQ(extents.size(), 4U);
    EXPECT_GT(extents[2], 0U) << "a caption bar above the window";
    EXPECT_EQ(x11.text(id, "_NET_WM_NAME"), kWindowCaption);
}

INSTANTIATE_TEST_SUITE_P(Shows, TaskBar,
                         ::testing::Values(Managed{"FirstShow", false}, Managed{"ShownAgain", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
