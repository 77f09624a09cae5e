// Starts Purgewell: its one window, with the start-up warning first.
#include "app/deployment_password.h"
#include "app/dialogs.h"
#include "app/frm_purgewell.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));

    QtDialogs dialogs;
    DeploymentPassword password;
    run::SystemClock clock;
    frmPurgewell window(dialogs, password, clock);
    window.start();
    return app.exec();
}
