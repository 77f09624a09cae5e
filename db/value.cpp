// Text form of a column value.
#include "db/value.h"

#include <charconv>
#include <cmath>

namespace db {

std::string textOf(const Value& v)
{
    struct Visitor {
        std::string operator()(const Null&) const { return {}; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const
        {
            // Shortest text that reads back as the same number.
            char buf[64];
            auto res = std::to_chars(buf, buf + sizeof buf, d);
            return std::string(buf, res.ptr);
        }
        std::string operator()(const std::string& s) const { return s; }
    };
    return std::visit(Visitor{}, v);
}

} // namespace db
