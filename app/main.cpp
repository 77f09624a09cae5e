// Starts Purgewell: its one window, with the start-up warning first.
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

    QtDialogs dialogs;
    run::SystemClock clock;
    frmPurgewell window(dialogs, password, clock);
    window.start();
    return app.exec();
}
