// The files a pass's rows name, and which of them a live row of another account names too.
#pragma once

#include "db/database.h"
#include "db/query.h"
#include "run/stored_path.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace run {

// The files a pass's rows name, which a delete run removes.
struct RowFiles {
    std::string pass;                      // as the held files' record names it
    std::string folderText;                // under the database folder, with its separator
    std::shared_ptr<StoredFolder> folder;  // followed once, at the first name, and held to the pass's end
    // The table and column other rows name a file by, and how.
    std::string table;
    std::string column;
    db::NameKey key = db::NameKey::LastStep;
    // The stored name a value of that column gives; none when it names no file.
    std::function<std::optional<std::string>(const db::Value&)> nameOf;
};

// A file as the file system knows it, however a name reaches it.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

// The files among `names` (stored names of `files`) that a live row of an account other than
// `account` names too, each with that account as stored. Inside a batch it reads under the
// batch's lock. The engine narrows the rows by the name's key; the files are told apart by
// what the names lead to, so two spellings of one file are one file.
std::map<FileIdentity, std::string> filesOthersName(db::Database& database, const RowFiles& files,
                                                    const std::vector<std::string>& names, const std::string& account);

} // namespace run
