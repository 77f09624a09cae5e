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
    // Delete mode: what other accounts name, read when the pass starts.
    std::shared_ptr<class OthersNames> others{};
};

// A file as the file system knows it, however a name reaches it.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

// Which of the account's files live rows of other accounts name, read once for a pass and kept
// true batch by batch: each batch reads again only the rows another user changed since the
// pass's read (on a file nothing at all when nobody else wrote), so what a batch pays does not
// grow with the table. The engine narrows the rows by the name's key; the files are told apart
// by what the names lead to, so two spellings of one file are one file.
class OthersNames {
public:
    // Reads the names of the live rows of accounts other than `account` that may name one of
    // `names` (stored names of the account's rows).
    OthersNames(db::Database& database, const RowFiles& files, const std::vector<std::string>& names,
                const std::string& account);
    // The same for every row of the account in the files' table, read first: a pass's, before
    // its first batch.
    static std::shared_ptr<OthersNames> forAccount(db::Database& database, const RowFiles& files, const std::string& account);

    // The files among `names` that a live row of another account named when the names were read,
    // each with that account as stored.
    std::map<FileIdentity, std::string> asRead(const std::vector<std::string>& names) const;
    // Under a batch's lock: the same as they are now. A row read at first that has since stopped
    // naming one still keeps it: kept, never removed in error.
    std::map<FileIdentity, std::string> forBatch(const std::vector<std::string>& names);

private:
    // The key the engine narrows by, for a stored name of the pass's rows.
    std::optional<std::string> keyOf(const std::string& name) const;
    // The stored name and account of `row` (account, opstatus, the name column) when it is a live
    // row of another account that names a file.
    std::optional<std::pair<std::string, std::string>> otherLive(const std::vector<db::Value>& row) const;
    std::vector<std::string> keysOf(const std::vector<std::string>& names) const;
    void look(const std::string& name, const std::string& account, std::map<FileIdentity, std::string>& into) const;

    db::Database& database_;
    const RowFiles& files_;
    std::string account_;  // upper-cased
    std::string mark_;     // taken before the pass's read
    // The keys the first read asked for, in order: a batch's row whose name has changed since asks anew.
    std::vector<std::string> asked_;
    // By key: the stored names other live rows give it, each with the row's account as stored.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> named_;
};

} // namespace run
