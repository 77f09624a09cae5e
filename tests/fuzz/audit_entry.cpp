// Fuzz target: any text written as an audit entry comes out in the entry layout, byte for byte.
#include "run/audit_file.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

using fuzzing::require;

namespace {

// Characters of valid UTF-8 text, counted by a decoder of our own; nothing for invalid text.
std::optional<std::size_t> utf8Characters(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        // The lead byte fixes the length and supplies the top bits. C0 and C1 could only begin
        // overlong forms, and F5 upwards would pass 10FFFF, so they are refused along with stray
        // continuation bytes.
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u)
                return std::nullopt;
            // Each further byte adds six bits: C3 BC starts as 3 and becomes (3 << 6) | 3C = FC.
            code = (code << 6u) | (next & 0x3Fu);
        }
        // Indexed by length, this is the smallest code that needs that many bytes: E0 80 80
        // decodes to 0, below 0x800, and is refused as overlong.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return std::nullopt;
        i += length;
    }
    return count;
}

std::string readAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

// Input: one byte choosing the entry kind, one byte placing the split of a two-text entry, the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const testing_support::TempFolder folder;
    static const testing_support::FixedClock clock;
    const bool zoned = (data[0] & 1u) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    // The modulus includes the end of the text, so either part may be empty: with three bytes and
    // a control byte of 7, 7 % 4 = 3 puts everything in the first. The cut counts bytes and may
    // fall inside a character.
    const std::size_t split = text.empty() ? 0 : data[1] % (text.size() + 1);
    const std::string first = text.substr(0, split);
    const std::string second = text.substr(split);
    const std::string ending = std::string(testing_support::kStamp) + "\r\n\r\n";

    const std::filesystem::path file = folder.path() / "Import.Aud";
    // Every input reuses this path and the checks compare the whole file with one entry, so
    // opening must leave nothing of an earlier input.
    run::AuditFile audit(clock, testing_support::testLocale());
    require(audit.open(file), "the audit file opens");
    if (zoned)
        audit.writeZoned(first, second);
    else
        audit.write(text);
    audit.close();
    require(!audit.firstFailure(), "nothing failed");

    const std::string written = readAll(file);
    if (!zoned) {
        require(written == text + ending, "an entry is its text, the date-time and two line ends");
        return 0;
    }
    // Checked before the subtraction below, which is unsigned and would wrap round to a huge pad.
    require(written.size() > first.size() + second.size() + ending.size(), "a two-text entry has padding");
    const std::size_t pad = written.size() - first.size() - second.size() - ending.size();
    require(pad >= 1 && pad <= run::kZoneWidth, "the padding is one to fourteen spaces");
    require(written == first + std::string(pad, ' ') + second + ending,
            "a two-text entry is its first text, spaces, its second text, the date-time and two line ends");
    // Zones count characters, not bytes, so a first part that is not UTF-8 is left out. Five
    // characters take 9 spaces, and fourteen take another 14 because the pad is never zero.
    if (const auto characters = utf8Characters(first))
        require((*characters + pad) % run::kZoneWidth == 0, "the second text starts at a zone boundary");
    return 0;
}
