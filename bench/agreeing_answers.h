// The boxes answered as a person who agrees to everything would: Yes to each question, OK to the rest.
#pragma once

#include "bench/child_phase.h"
#include "run/shared_items.h"

#include <string>

namespace bench {

class AgreeingAnswers {
public:
    run::Answer answer(const run::MessageBox& box)
    {
        if (box.buttons == run::Buttons::YesNo)
            return run::Answer::Yes;
        if (box.icon == run::Icon::Exclamation)
            warning = box.text;
        lastMessage = box.text;
        return run::Answer::Ok;
    }

    // A run ended as it should: the completion message last, no warning on the way; else the report
    // says what was shown instead.
    void judgeRun(PhaseReport& report) const
    {
        report.ok = lastMessage == "Account Deletion Completed" && warning.empty();
        if (!report.ok)
            setMessage(report, warning.empty() ? lastMessage : warning);
    }

    // Anything else ended as it should when nothing warned.
    void judgeQuiet(PhaseReport& report) const
    {
        report.ok = warning.empty();
        if (!report.ok)
            setMessage(report, warning);
    }

    std::string lastMessage;
    std::string warning;  // the last box with the exclamation icon
};

} // namespace bench
