// The run's boxes.
#include "tests/support/message_boxes.h"

namespace testing_support {

// Built on the first call and kept until the process ends, so a caller may hold on to the
// reference.
const run::MessageBox& firstQuestion()
{
    static const run::MessageBox box{
        "This physically Deletes an account from the DB. Are you sure you wish to proceed?", run::Buttons::YesNo,
        run::Answer::Yes, run::Icon::None};
    return box;
}

const run::MessageBox& lastChance()
{
    static const run::MessageBox box{"Last chance, Are you sure you wish to proceed?", run::Buttons::YesNo,
                                     run::Answer::Yes, run::Icon::None};
    return box;
}

// Returned by value, since the text differs from call to call. Ok is the only button, so it is
// also the only answer; exclamation differs in nothing but the icon.
run::MessageBox critical(const std::string& text)
{
    return {text, run::Buttons::Ok, run::Answer::Ok, run::Icon::Critical};
}

run::MessageBox exclamation(const std::string& text)
{
    return {text, run::Buttons::Ok, run::Answer::Ok, run::Icon::Exclamation};
}

} // namespace testing_support
