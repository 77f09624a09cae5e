// The run's order.
#include "tests/support/run_order.h"

#include <algorithm>
#include <stdexcept>

namespace testing_support {

// Gives tests the run's table order and each table's pass, taking the master tables and pass rows
// from the run's own tables, so a change there carries through. The names at both ends and the
// opening texts are written out here and must be kept in step by hand.
std::vector<std::string> tablesInRunOrder()
{
    std::vector<std::string> tables{"Docindx", "PhotoIndx"};
    for (const run::MasterTable& m : run::masterTables())
        tables.emplace_back(m.name);
    tables.insert(tables.end(), {"complain", "ccaccnts"});
    return tables;
}

const run::PassRow& passRowOf(const std::string& table)
{
    const auto& rows = run::passTable();
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const run::PassRow& r) { return r.table == table; });
    if (it == rows.end())
        throw std::invalid_argument("no pass treats table " + table);
    return *it;
}

std::string passOpening(const std::string& table)
{
    // The trailing space here and in the next text counts in exact comparisons.
    if (table == "Docindx")
        return "Docindx Function entered ";
    if (table == "PhotoIndx")
        return "PhotoIndex Function entered ";
    if (table == "complain")
        return "ComplaintRecord Function entered";
    if (table == "ccaccnts")
        return "NewAccount Function entered";
    return "MasterFileRecord Function entered for Table " + table;
}

} // namespace testing_support
