// The command-line programs' front end over temporary files, and a controller on it, as they make
// them: what it reads, the messages it writes and the output it gives all kept for a test to read.
#pragma once

#include "app/terminal_items.h"
#include "run/account_purge.h"
#include "run/clock.h"
#include "run/journal.h"
#include "run/password_setting.h"
#include "tests/app/kept_records.h"
#include "tests/support/scripted_items.h"

#include <cstdio>
#include <string>

namespace testing_support {

struct TerminalSession {
    TerminalSession(const run::Clock& clock, run::PasswordSetting& password, run::Journal& journal)
        : purge(terminal, clock, testLocale())
    {
        purge.setPasswordSetting(password);
        purge.setJournal(journal);
    }

    std::string output() const { return contentOf(out.get()); }
    std::string messages() const { return contentOf(errors.get()); }

    const File in{std::tmpfile()};
    const File errors{std::tmpfile()};
    const File out{std::tmpfile()};
    TerminalItems terminal{{in.get(), errors.get(), false, false}, true};
    run::AccountPurge purge;
};

} // namespace testing_support
