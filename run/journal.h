// The one line every run leaves in the system's journal, and where it goes.
#pragma once

#include <string>

namespace run {

struct RunSummary;

// Who ran what on which database, and how it ended: one line, never a password.
class Journal {
public:
    virtual ~Journal() = default;
    virtual void record(const RunSummary& run) noexcept = 0;
    // Another command's line, already worded; `fine` when it ended as it should.
    virtual void recordLine(const std::string& line, bool fine) noexcept = 0;
};

// syslog(3): journald takes it where it runs, a syslog daemon elsewhere; with neither the line is
// lost, as syslog's are, and the run is not held up for it.
class SystemJournal final : public Journal {
public:
    void record(const RunSummary& run) noexcept override;
    void recordLine(const std::string& line, bool fine) noexcept override;
};

Journal& systemJournal();

// The line for a run by `user`: key=value fields, texts quoted with the same escapes as the
// report's text output, so no stored account can forge a field or a second line.
std::string journalLine(const RunSummary& run, const std::string& user);

// A text as a journal line's field holds it: " name=" and the text quoted, escaped one to one
// (a backslash and a quote as \x5C and \x22, then the report's escapes); a text longer than 200
// bytes is cut at a character's end, and a field `name` + "Cut" gives its whole length.
std::string journalField(const std::string& name, const std::string& text);
// A database's path as the journal's reader can find it again, whatever folder the run started in.
std::string journalPath(const std::string& path);

// The user the program runs as: name, and the number in brackets.
std::string currentUser();

} // namespace run
