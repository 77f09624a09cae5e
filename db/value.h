// A column value as the passes read it: Null, integer, real or text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace db {

struct Null {
    bool operator==(const Null&) const = default;
};

using Value = std::variant<Null, std::int64_t, double, std::string>;

inline bool isNull(const Value& v) { return std::holds_alternative<Null>(v); }

// The text form used wherever a message includes a column value: Null adds nothing.
std::string textOf(const Value& v);

} // namespace db
