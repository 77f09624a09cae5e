// An account's rows as a numbered backup holds them, and how each is put back into the live database.
#pragma once

#include "db/value.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace db {

// What a restore goes by in one table of the live database.
struct RestoreShape {
    std::string table;                    // as the program names it
    std::string tableSql;                 // as a statement names it
    std::vector<std::string> columns;     // as the database names them; generated ones left out
    std::vector<std::string> columnsSql;  // as a statement names them
    std::vector<std::size_t> key;         // the columns that tell its rows apart, by index
    std::size_t account = 0;              // the account column, by index
    std::size_t opstatus = 0;             // the opstatus column, by index; columns.size() when none
    // The name that reads the engine's own row key, by which a run's held files' record names a
    // row when that is not the primary key; empty where the record names rows by the key.
    std::string rowKey;
    // How many values one statement may bind.
    std::size_t mostBoundValues = 999;
    // What an insert says before its values so that columns the database always fills in itself
    // (a server's identity GENERATED ALWAYS) take the stored ones; empty where none needs it.
    std::string insertOverriding;
    // Columns whose new values a sequence of the database hands out, each with the sequence as a
    // statement names it: a row put back must not leave it behind the values it holds.
    std::vector<std::pair<std::size_t, std::string>> sequences;
};

// The rows of one table of the account in a backup, each as the shape's columns in order. On a
// server every value is the server's text of it (Null for NULL), as the live rows are read for
// comparing; on a file the engine's own values.
struct StoredRows {
    RestoreShape shape;
    std::vector<std::vector<Value>> rows;
    // Each row's key as the held files' record of the backup's run names it, where that is not
    // keyText: on a file the engine's row key in the backup, which need not be the primary key
    // and need not last. Empty when the record names rows by keyText.
    std::vector<std::string> recordKeys = {};
};

// What putting one stored row back found and did.
enum class PutBack {
    Inserted,      // no row had its key: it is there again
    Unflagged,     // its row was flagged "D" and otherwise as stored: it has its stored opstatus again
    AlreadyThere,  // its row is as stored: nothing to do
    KeyTaken,      // another account's row has its key: left alone
    ChangedSince,  // its row was changed since the backup: left alone
    NullKey,       // a key column is Null, which tells no row apart (a file allows it): left alone
};

// The key of a stored row as text: its key columns' texts, joined by "/" when there are several.
std::string keyText(const StoredRows& stored, std::size_t row);
// A row's key as a held files' record names it: its key columns' texts joined by "/", each "/" and
// "\" in a text escaped by a "\", and a tab, a line feed and a carriage return written "\t", "\n"
// and "\r", so that no two keys give the same text and none leaves its field of the record.
std::string recordKeyText(const std::vector<std::string>& texts);
// The key the held files' record of the backup's run names a stored row by: `escaped` for a record
// that says its keys are (recordKeyText), else as keyText, as records written before named them.
std::string recordKey(const StoredRows& stored, std::size_t row, bool escaped);

} // namespace db
