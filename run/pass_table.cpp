// The run's fixed sequence of passes, as data.
#include "run/pass_table.h"

#include "db/name_key.h"
#include "run/account_purge.h"
#include "run/master_tables.h"
#include "run/pass_sources.h"

namespace run {

// Holds the run's order as two tables, each built on its first call and kept for the life of the
// program, so the returned references stay valid. The master tables are expanded into pass rows,
// each pairing a progress text with the pass to call and two error texts.
const std::vector<MasterTable>& masterTables()
{
    static const std::vector<MasterTable> tables = {
        {"Letters", "Starting on Letters "},
        {"cProdgrp", "Starting on Product Group"},
        {"cProduct", "Starting on Product "},
        {"csubgrp", "Starting on Comp Sub Group"},
        {"ccGroup", "Starting on Comp Group "},
        {"csubsafe", "Starting on Comp Sub Safe"},
        {"ccSafety", "Starting on Comp Safety "},
        {"compextra", "Starting on Complaint Extra"},
        {"ccSource", "Starting on Complaint Source"},
        {"cFrom", "Starting on Purchase From "},
        {"cExtact", "Starting on External Actions "},
        {"cIntact", "Starting on Internal Actions "},
        {"cExanals", "Starting on Extract Analysis "},
        {"cManufac", "Starting on Manufactures "},
        {"cSetSea2", "Starting on cSetSea2 "},
        {"cSetSear", "Starting on cSetSear "},
    };
    return tables;
}

const std::vector<PassRow>& passTable()
{
    static const std::vector<PassRow> rows = [] {
        std::vector<PassRow> r;
        r.push_back({documentIndex().pass, documentIndex().table, "Starting on Docindx ", &AccountPurge::Docindx,
                     "Error during DocIndx - Import Cancelled", "Error during Docindx ", &documentIndex()});
        r.push_back({photoIndex().pass, photoIndex().table, "Starting on PhotoIndex ", &AccountPurge::PhotoIndex,
                     "Error during PhotoIndex - Import Cancelled", "Error during PhotoIndex ", &photoIndex()});
        r.push_back({notesFiles().pass, "", "Starting on Notes ", &AccountPurge::Notes, "Error during Notes - Import Cancelled",
                     "Error during Notes ", &notesFiles()});
        for (const MasterTable& t : masterTables()) {
            const std::string name = t.name;
            r.push_back({"MasterFileRecord " + name, name, t.progressText,
                         [name](AccountPurge& p) { return p.MasterFileRecord(name, kMasterFieldKey); },
                         "Error during MasterFileRecord " + name + ". Import Cancelled",
                         "Error during MasterFileRecord " + name});
        }
        r.push_back({"ComplaintRecord", kComplaintTable, "Starting on Complaints", &AccountPurge::ComplaintRecord,
                     "Error during ComplaintRecords. Import Cancelled", "Error during ComplaintRecords"});
        r.push_back({"NewAccount", kAccountTable, "Checking Account Setup", &AccountPurge::NewAccount,
                     "Error during NewAccount - Import Cancelled", "Error during NewAccount ", nullptr, true});
        return r;
    }();
    return rows;
}

const FileRule* fileRuleOf(const std::string& pass)
{
    for (const PassRow& row : passTable()) {
        if (row.files && row.files->pass == pass)
            return row.files;
    }
    return nullptr;
}

std::optional<std::string> storedNameKey(db::NameKey key, const std::string& name)
{
    // The key of a reference is the notes name it makes: a notes name is its own key.
    if (key == db::NameKey::NotesName)
        return name;
    return db::nameKeyOf(key, name);
}

std::string PassRow::readTable() const { return table.empty() && files ? files->table : table; }

const std::vector<std::string>& accountTables()
{
    static const std::vector<std::string> tables = [] {
        std::vector<std::string> t;
        for (const PassRow& row : passTable()) {
            if (!row.table.empty())
                t.push_back(row.table);
        }
        return t;
    }();
    return tables;
}

} // namespace run
