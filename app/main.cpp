// Starts Purgewell: its one window, with the start-up warning first; or its help or version.
#include "app/close_request.h"
#include "app/command_line.h"
#include "app/deployment_password.h"
#include "app/dialogs.h"
#include "app/frm_purgewell.h"
#include "db/core_dumps.h"

#include <QApplication>
#include <QCommandLineParser>

namespace {

constexpr const char* kProgram = "purgewell";

std::string helpText()
{
    return std::string("usage: purgewell [--help] [--version] [Qt's own options]\n"
                       "\n"
                       "Opens the window of Purgewell, which removes one account and everything it owns from the\n"
                       "complaint database (an encrypted database file, or a PostgreSQL database named by a\n"
                       "*.pgservice connection file): it makes a numbered backup of the database, asks twice, and\n"
                       "writes every step to Import.Aud beside the database. Without a window: purgewell-run.\n"
                       "\n"
                       "options:\n"
                       "  --help     print this text\n"
                       "  --version  print the version\n"
                       "\n")
           + passwordHelp();
}

// Help and version need no display: asked for, they are answered before the application object,
// which aborts without one. Anything else waits until Qt has taken its own options.
std::optional<int> helpOrVersion(int argc, char** argv)
{
    QStringList arguments = argumentsOf(argc, argv);
    QStringList ours{arguments.value(0)};
    for (const QString& a : arguments.mid(1)) {
        if (a == QLatin1String("--help") || a == QLatin1String("-h") || a == QLatin1String("--version"))
            ours.append(a);
    }
    if (ours.size() == 1)
        return std::nullopt;
    QCommandLineParser parser;
    return parseCommandLine(parser, ours, kProgram, helpText());
}

// Qt's own options, which the application object takes out of the arguments as it starts: those
// that take a value, then those that do not. Each may come with one dash or two.
const char* const kQtValueOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger",
                                       "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "display",
                                       "geometry", "style", "stylesheet", "dialogs", "fontengine"};
const char* const kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb"};

// A wrong command line is refused before the application object, which without a display aborts
// with lines of its own instead: one line and status 2, with a display or without.
std::optional<int> refusedBeforeQt(int argc, char** argv)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions({{QStringList{QStringLiteral("h"), QStringLiteral("help")}, QString()},
                       {QStringLiteral("version"), QString()}});
    for (const char* o : kQtValueOptions)
        parser.addOption({QString::fromLatin1(o), QString(), QStringLiteral("value")});
    for (const char* o : kQtFlags)
        parser.addOption({QString::fromLatin1(o), QString()});
    if (!parser.parse(argumentsOf(argc, argv))) {
        complain(kProgram, bytesOf(parser.errorText()) + " (see purgewell --help)");
        return 2;
    }
    if (!parser.positionalArguments().isEmpty()) {
        complain(kProgram, "takes no operand, but was given " + bytesOf(parser.positionalArguments().front())
                               + " (see purgewell --help)");
        return 2;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the password is in the environment from the start.
    if (const std::optional<std::string> refused = db::forbidCoreDumps()) {
        complain(kProgram, *refused);
        return 1;
    }
    // Then: the application starts helper processes as it sets up, and none may inherit the password.
    DeploymentPassword password = DeploymentPassword::takeFromEnvironment();
    if (const std::optional<int> status = helpOrVersion(argc, argv))
        return *status;
    if (const std::optional<int> status = refusedBeforeQt(argc, argv))
        return *status;

    QApplication app(argc, argv);
    {
        QCommandLineParser parser;
        if (const std::optional<int> status = parseCommandLine(parser, argumentsOf(argc, argv), kProgram, helpText()))
            return *status;
        if (!parser.positionalArguments().isEmpty()) {
            complain(kProgram, "takes no operand, but was given " + bytesOf(parser.positionalArguments().front())
                                   + " (see purgewell --help)");
            return 2;
        }
    }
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
