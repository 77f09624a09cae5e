// What the three programs share on the command line: the arguments, the parser's verdict, output.
#pragma once

#include <QCommandLineParser>
#include <QStringList>

#include <optional>
#include <string>

// The program's arguments without an application object, which the window's program makes only
// once it knows it is not asked for its help or version. Each byte is one character, so an
// operand comes back as exactly the bytes given (bytesOf): an account need not be UTF-8.
QStringList argumentsOf(int argc, char** argv);
std::string bytesOf(const QString& argument);

// "purgewell-run (Purgewell) 1.1.0"
std::string versionText(const char* program);

// Parses `arguments` with --help and --version added to `parser`'s options. Gives the exit status
// when the program should end here: 0 after printing the help text or the version to standard
// output, 2 after one line on standard error naming what is wrong (an unknown option, a missing
// value), 1 when standard output cannot be written.
std::optional<int> parseCommandLine(QCommandLineParser& parser, const QStringList& arguments, const char* program,
                                    const std::string& help);

// One line on standard error, "program: message", whatever line breaks the message holds.
void complain(const char* program, const std::string& message);

// Writes all of `text` to standard output and flushes it; false when that fails.
bool printOut(const std::string& text);
