// What a run over the sample's account ACME writes to the audit file, and the files it owns.
#include "tests/support/sample_entries.h"

#include <utility>

namespace testing_support {

// The audit entries of one table pass over the sample's rows of ACME.
std::vector<std::string> masterEntries(const std::string& table, const std::vector<std::string>& codes)
{
    std::vector<std::string> e{"MasterFileRecord Function entered for Table " + table};
    if (codes.empty()) {
        std::string first = "MasterFileRecord Function Exit - Table " + table;
        first += std::string(56 - first.size(), ' ');
        e.push_back(first + "+ - No Records");
        return e;
    }
    for (const std::string& c : codes) {
        std::string entry = table + ": ";
        entry += c;
        entry += " Deleted";
        e.push_back(std::move(entry));
    }
    e.push_back("MasterFileRecord Function Complete and Exit");
    return e;
}

// What the sample holds for ACME in the sixteen tables, in run order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& acmeRows()
{
    static const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"Letters", {"LET-0001"}},
        {"cProdgrp", {"CPR-0001", "CPR-0002"}},
        {"cProduct", {"CPR-0001", "", "CPR-0003"}},
        {"csubgrp", {"CSU-0001"}},
        {"ccGroup", {"CCG-0001", "CCG-0002"}},
        {"csubsafe", {"CSU-0001", "CSU-0002", "CSU-0003"}},
        {"ccSafety", {"CCS-0001"}},
        {"compextra", {"COM-0001", "COM-0002"}},
        {"ccSource", {"CCS-0001", "CCS-0002", "CCS-0003"}},
        {"cFrom", {}},
        {"cExtact", {"CEX-0001", "CEX-0002"}},
        {"cIntact", {"CIN-0001", "CIN-0002", "CIN-0003"}},
        {"cExanals", {"CEX-0001"}},
        {"cManufac", {"CMA-0001", "CMA-0002"}},
        {"cSetSea2", {"CSE-0001", "CSE-0002", "CSE-0003"}},
        {"cSetSear", {"CSE-0001"}},
    };
    return rows;
}

// The entries of the index and notes passes over the sample's ACME.
std::vector<std::string> fileEntries(bool flagOnly)
{
    std::vector<std::string> e{"Docindx Function entered ",
                               "Docindx: ACME\\C0001-letter.pdf Deleted",
                               "Docindx: C0002 scan.tif Deleted",
                               "Docindx: missing.pdf Deleted",
                               "Docindx Function Complete and Exit",
                               "PhotoIndex Function entered ",
                               "PhotoIndex: ACME\\damage-1.jpg Deleted",
                               "PhotoIndex: damage-2.jpg Deleted",
                               "PhotoIndex Function Complete and Exit",
                               "Notes Function entered "};
    if (flagOnly) {
        e.push_back("Notes Function Exit -  No Records");
    } else {
        e.insert(e.end(), {" Notes: C0002/06 Deleted", " Notes: C0001/06 Deleted", " Notes: c0003 06 Deleted",
                           "Notes Function Complete and Exit"});
    }
    return e;
}

// The files of ACME the sample writes, relative to the database folder.
const std::vector<std::string>& acmeFiles()
{
    static const std::vector<std::string> files = {
        "ScanDocs/ACME/C0001-letter.pdf", "ScanDocs/C0002 scan.tif", "Photos/ACME/damage-1.jpg",
        "Photos/damage-2.jpg",            "Notes/C0002-06.---",      "Notes/C0001-06.---",
    };
    return files;
}

std::vector<std::string> acmeIndexFiles()
{
    std::vector<std::string> files = acmeFiles();
    std::erase_if(files, [](const std::string& f) { return f.starts_with("Notes/"); });
    return files;
}

// Every entry of a run over ACME up to and including the first `tables` table passes.
std::vector<std::string> runEntries(bool flagOnly, std::size_t tables)
{
    std::vector<std::string> e{"Audit File Opened"};
    const auto files = fileEntries(flagOnly);
    e.insert(e.end(), files.begin(), files.end());
    for (std::size_t i = 0; i < tables; ++i) {
        const auto t = masterEntries(acmeRows()[i].first, acmeRows()[i].second);
        e.insert(e.end(), t.begin(), t.end());
    }
    return e;
}

// The entries of a whole run over ACME that completes.
std::vector<std::string> wholeRunEntries(bool flagOnly)
{
    std::vector<std::string> e = runEntries(flagOnly, acmeRows().size());
    e.insert(e.end(), {"ComplaintRecord Function entered", "CompRef:C0001/06 Transfered",
                       "CompRef:C0002/06 Transfered", "CompRef:c0003 06 Transfered",
                       "ComplaintRecord Function Complete and Exit", "NewAccount Function entered",
                       "Account Deleted", "NewAccount Function Exit", "Account Deletion Completed"});
    return e;
}

} // namespace testing_support
