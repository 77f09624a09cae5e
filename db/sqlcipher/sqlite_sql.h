// SQL text of the encrypted-file engine: a selection's keys, one row by its key, a whole scan.
#pragma once

#include "db/query.h"

#include <string>
#include <string_view>

namespace db::sqlcipher {

// Name under which the upper-case rule is registered with the engine.
inline constexpr const char* kUpperFunction = "purgewell_upper";
// Name of the account rule's reading of a value: the upper case of its text, a number's as the
// program shows it (so an account list entry of a number column matches its rows).
inline constexpr const char* kMatchFunction = "purgewell_match";

// Name under which the key of a stored file name is registered: (NameKey as a number, value).
inline constexpr const char* kNameKeyFunction = "purgewell_name_key";

// `key` is the name that reaches the table's row key (a real column may shadow "rowid").
std::string keySql(const Query& q, std::string_view key);   // selects the rows' keys, in order
std::string rowSql(const Query& q, std::string_view key);   // reads one row by its key (?1), still under the conditions
std::string scanSql(const Query& q, std::string_view key);  // selects the rows' columns, in order, in one statement
// `rows` rows by their keys (?1 to ?rows), still under the conditions: the key, then the columns.
std::string rowsSql(const Query& q, std::string_view key, std::size_t rows);
// `head` (a change up to its WHERE, its own parameters before `firstParam`) of `rows` rows by their
// keys (?firstParam on), still under the conditions (the parameters after the keys').
std::string changeRowsSql(const Query& q, std::string_view key, const std::string& head, std::size_t rows,
                          int firstParam);
// The rows that may name one of `keys` (?1 to ?keys): `named.columns`, then nothing else. With no
// keys, every row: `named.columns`, then the row's key (Null where it cannot be read).
std::string namedSql(const NamedRows& named, std::size_t keys);
// The conditions as SQL with parameters numbered from `firstParam`.
std::string whereSql(const Query& q, int firstParam);

} // namespace db::sqlcipher
