// Values to and from the server: bound values as text parameters, result columns as the layer's values.
#pragma once

#include "db/value.h"

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db::postgres {

// A statement parameter in the server's text form; nothing is NULL.
using Param = std::optional<std::string>;

// Numbers as their text, Null as NULL, text as it is. Throws DbError for text holding a zero
// byte, which the server cannot hold and the client library would cut short.
Param paramOf(const Value& v);

// An array literal of these texts, each element quoted, as the server reads one.
std::string arrayLiteral(const std::vector<std::string>& items);

// Integers as int64, floating types as double, numeric as double when the double keeps every
// digit, bool as 1 or 0, NULL as Null, character(n) without its padding, every other type as the
// server's text of it.
Value valueAt(const PGresult* r, int row, int column);
// The same for a value's text of type `type`, as COPY writes it too.
Value valueOfText(std::string_view text, Oid type);

} // namespace db::postgres
