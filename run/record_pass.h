// The record pass skeleton: the shape every pass but the account pass shares.
#pragma once

#include "db/query.h"
#include "db/record_set.h"

#include <functional>
#include <optional>
#include <string>

namespace run {

struct NoRecordsEntry {
    std::string text;
    std::optional<std::string> secondText;  // set: the two-text entry, its texts zone-separated
};

struct RecordPass {
    std::string openingEntry;
    db::Query query;
    NoRecordsEntry noRecords;
    std::string closingEntry;
    std::function<std::string(const db::Recordset&)> progressText;
    std::function<std::string(const db::Recordset&)> rowEntry;
    // Delete mode only, before the row's entry: removes the row's file. Throws on failure.
    std::function<void(const db::Recordset&)> removeFile;
    // False for a pass that only removes files: in flag-only mode it leaves at the no-records entry.
    bool treatsRows = true;
};

} // namespace run
