// Starts Purgewell: its one window, with the start-up warning first.
#include "app/close_request.h"
#include "app/deployment_password.h"
#include "app/dialogs.h"
#include "app/frm_purgewell.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // First of all: the application starts helper processes as it sets up, and none may inherit the password.
    DeploymentPassword password = DeploymentPassword::takeFromEnvironment();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    // The desktop matches the window to its menu entry, and so to its icon, by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("purgewell"));

    QtDialogs dialogs;
    run::SystemClock clock;
    frmPurgewell window(dialogs, password, clock);
    const CloseRequest closeRequest(window);
    window.start();
    // Asked to end while the start-up warning was up: the warning is gone, and the window goes too.
    if (closeRequest.requested()) {
        window.close();
        return 0;
    }
    return app.exec();
}
