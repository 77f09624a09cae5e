// The boxes a run shows, as the window's stand-in records them.
#pragma once

#include "run/shared_items.h"

#include <string>

namespace testing_support {

// The two questions before every run, each answered Yes unless a test scripts otherwise.
const run::MessageBox& firstQuestion();
const run::MessageBox& lastChance();
// An OK box of either icon, as a run's failures, its completion and its reports show them.
run::MessageBox critical(const std::string& text);
run::MessageBox exclamation(const std::string& text);

} // namespace testing_support
