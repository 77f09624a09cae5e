// The text by which the engines narrow the rows that may name one file.
#pragma once

#include "db/query.h"

#include <optional>
#include <string>
#include <string_view>

namespace db {

// The key of a stored value by `key`; nothing when the value's text cannot be read as the rule
// reads it (a reference that is not UTF-8): such a row is always handed to the caller to decide.
std::optional<std::string> nameKeyOf(NameKey key, std::string_view value);

} // namespace db
