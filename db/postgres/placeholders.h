// Statement text written for both engines, with the file engine's placeholders, in the server's form.
#pragma once

#include <string>
#include <string_view>

namespace db::postgres {

// "?N" becomes "$N" and a bare "?" the next number after the highest so far, as the file engine
// numbers them; quoted strings and quoted names are left as they are.
std::string numberedPlaceholders(std::string_view sql);

} // namespace db::postgres
