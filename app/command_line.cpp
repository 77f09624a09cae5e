// Parsing a command line as Debian's own tools do: --help and --version to standard output, exit 2 for a wrong one.
#include "app/command_line.h"

#include <cerrno>
#include <cstdio>

namespace {

constexpr int kWrongCommandLine = 2;

} // namespace

QStringList argumentsOf(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLatin1(argv[i]));
    return arguments;
}

std::string bytesOf(const QString& argument) { return argument.toLatin1().toStdString(); }

std::string versionText(const char* program) { return std::string(program) + " (Purgewell) " + PURGEWELL_VERSION; }

void complain(const char* program, const std::string& message)
{
    std::string line = message;
    for (char& ch : line) {
        if (ch == '\n' || ch == '\r')
            ch = ' ';
    }
    (void)std::fprintf(stderr, "%s: %s\n", program, line.c_str());
}

bool printOut(const std::string& text)
{
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

std::optional<int> parseCommandLine(QCommandLineParser& parser, const QStringList& arguments, const char* program,
                                    const std::string& help)
{
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringLiteral("version"));
    parser.addOption(helpOption);
    parser.addOption(versionOption);
    // "-json" is not "--json" with a letter missing but the letters j, s, o, n: no single-dash word.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    if (!parser.parse(arguments)) {
        complain(program, bytesOf(parser.errorText()) + " (see " + program + " --help)");
        return kWrongCommandLine;
    }
    if (parser.isSet(helpOption))
        return printOut(help) ? 0 : 1;
    if (parser.isSet(versionOption))
        return printOut(versionText(program) + "\n") ? 0 : 1;
    return std::nullopt;
}
