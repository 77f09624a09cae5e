// The note file name rule: a complaint reference to its notes file name.
#pragma once

#include <string>

namespace run {

// Turns the reference held in Conv into its twelve-character notes file name, in place.
// Works on characters, not bytes: only ASCII digits and letters stay, anything else becomes "-".
// A reference longer than eleven characters is named by its first eleven.
void Get_Name(std::string& Conv);

} // namespace run
