// The record pass skeleton: the shape every pass but the account pass shares.
#pragma once

#include "db/query.h"
#include "db/record_set.h"
#include "run/row_files.h"

#include <functional>
#include <memory>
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
    // Delete mode: each row's file is removed after the row's change, before its entry.
    std::optional<RowFiles> files;
    // False for a pass that only removes files: in flag-only mode it leaves at the no-records entry.
    bool treatsRows = true;
};

} // namespace run
