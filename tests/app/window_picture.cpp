// Draws the README's picture of the window: the sample chosen, its frame as a window manager draws it.
// Usage (on a display of its own): tests/app/with_x11.sh build/tests/app/window_picture docs/window.png
#include "app/frm_purgewell.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/app/x11_observer.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"
#include "tools/sample_database.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <iostream>

using namespace testing_support;

namespace {

// Where the administrator's database lies in the picture, instead of the temporary folder the
// sample is chosen from.
constexpr const char* kShownPath = "/srv/complaints/comp.mdb";

} // namespace

// Exits with 2 when the arguments or the display do not suit, with 1 when a step of making the
// picture fails, and with 0 once the PNG is saved.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: window_picture OUTPUT.png\n";
        return 2;
    }
    QApplication app(argc, argv);
    // Checked before the observer is made: further down winId() is used as an X11 window id, which
    // holds on the xcb platform alone.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::cerr << "window_picture: needs an X11 display with a window manager (tests/app/with_x11.sh)\n";
        return 2;
    }
    X11Observer x11;
    x11.waitForWindowManager();

    TempFolder tmp;
    sample::write(tmp.path(), kTestPassword);
    ScriptedDialogs dialogs;
    FixedPassword password;
    FixedClock clock;
    frmPurgewell frm(dialogs, password, clock, testLocale());
    frm.start();
    if (!QTest::qWaitForWindowExposed(&frm)) {
        std::cerr << "window_picture: the window never showed\n";
        return 1;
    }
    const auto id = static_cast<xcb_window_t>(frm.winId());
    // A window manager sets this property, four border widths, on a window it frames. Grabbing
    // sooner could catch the window without its title bar and borders.
    x11.waitUntil(id, [&] { return x11.items(id, "_NET_FRAME_EXTENTS").size() == 4; });

    // The answer is queued before the click, because click() runs the handler, dialog included,
    // before it returns.
    dialogs.fileChoices.emplace_back((tmp.path() / sample::kFileName).string());
    frm.findChild<QPushButton*>(QStringLiteral("cmdFindSourceDBFile"))->click();
    if (!frm.purge().gDBOpen) {
        std::cerr << "window_picture: the sample did not open\n";
        return 1;
    }
    // Changes the path shown after the choice is done; the database that was opened is still the
    // sample in the temporary folder.
    frm.choiceControls().setDbFileName(kShownPath);
    auto* account = frm.findChild<QComboBox*>(QStringLiteral("cmboAccountSource"));
    account->setEditText(QStringLiteral("ACME"));
    account->setFocus(Qt::OtherFocusReason);
    frm.repaint();
    QCoreApplication::processEvents();

    const QRect frame = frm.frameGeometry();
    // Window 0 stands for the whole screen. The frame belongs to the window manager, so a grab of
    // the program's own window would leave it out.
    const QPixmap picture = frm.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::cerr << "window_picture: could not write " << argv[1] << "\n";
        return 1;
    }
    frm.close();
    return 0;
}
