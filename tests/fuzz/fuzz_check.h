// What a fuzz target does when a property fails: say which, and abort so the fuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzzing {

inline void require(bool holds, std::string_view property)
{
    if (holds)
        return;
    // Nothing is left to do if stderr fails too: the abort still marks the input.
    (void)std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(property.size()), property.data());
    std::abort();
}

} // namespace fuzzing
