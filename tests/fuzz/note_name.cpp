// Fuzz target: any reference becomes a twelve-character notes file name of the allowed characters.
#include "run/note_name.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

using fuzzing::require;

namespace {

bool allowed(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

bool isAsciiAlnum(unsigned char c) { return c < 0x80 && allowed(static_cast<char>(c)) && c != '-'; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string reference(reinterpret_cast<const char*>(data), size);
    std::string name = reference;
    run::Get_Name(name);

    require(name.size() == 12, "the name has twelve characters");
    require(name[8] == '.', "the full stop is the ninth character");
    for (std::size_t i = 0; i < name.size(); ++i)
        require(i == 8 || allowed(name[i]), "every other character is a digit, a letter or -");

    // While the reference is plain ASCII its characters map one to one: digits and letters stay,
    // everything else and the padding become "-".
    for (std::size_t i = 0; i < 11; ++i) {
        const std::size_t at = i < 8 ? i : i + 1;
        if (i >= reference.size()) {
            require(name[at] == '-', "positions past the reference are padding");
            continue;
        }
        const auto c = static_cast<unsigned char>(reference[i]);
        if (c >= 0x80)
            break;
        require(name[at] == (isAsciiAlnum(c) ? static_cast<char>(c) : '-'), "an ASCII character maps to itself or -");
    }
    return 0;
}
