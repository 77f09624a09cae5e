// Rewriting the file engine's placeholders as the server's numbered ones.
#include "db/postgres/placeholders.h"

#include <algorithm>

namespace db::postgres {

std::string numberedPlaceholders(std::string_view sql)
{
    std::string out;
    out.reserve(sql.size() + 8);
    long highest = 0;
    char quote = 0;  // the quote we are inside, or 0
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (quote) {
            // A doubled quote stays inside; either way the text is copied as it is.
            if (c == quote)
                quote = 0;
            out += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out += c;
            continue;
        }
        if (c != '?') {
            out += c;
            continue;
        }
        std::size_t end = i + 1;
        long n = 0;
        while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9' && n < 100000)
            n = n * 10 + (sql[end++] - '0');
        if (end == i + 1)
            n = highest + 1;
        highest = std::max(highest, n);
        out += "$" + std::to_string(n);
        i = end - 1;
    }
    return out;
}

} // namespace db::postgres
