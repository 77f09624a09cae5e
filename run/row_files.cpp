// Finding the files a live row of another account names too, once a pass and again under each batch's lock.
#include "run/row_files.h"

#include "db/name_key.h"
#include "db/unicode_upper.h"
#include "run/master_tables.h"
#include "run/pass_sources.h"

#include <algorithm>

namespace run {

RowFiles FileRule::under(const std::string& databaseFolder) const
{
    return RowFiles{pass, folder, std::make_shared<StoredFolder>(databaseFolder + folder), table, fileColumn, key, nameOf};
}

OthersNames::OthersNames(db::Database& database, const RowFiles& files, const std::vector<std::string>& names,
                         const std::string& account)
    : database_(database), files_(files), account_(db::unicodeUpper(account))
{
    // Before the read: whatever another user changes after it, a batch reads again.
    mark_ = database_.ChangeMark();
    asked_ = keysOf(names);
    db::NamedRows rows{files_.table, files_.column, files_.key, asked_, {kAccountColumn, "opstatus", files_.column}};
    database_.ScanNamed(rows, [&](const std::vector<db::Value>& row) {
        if (auto other = otherLive(row)) {
            if (const std::optional<std::string> key = keyOf(other->first))
                named_[*key].push_back(std::move(*other));
        }
    });
}

std::shared_ptr<OthersNames> OthersNames::forAccount(db::Database& database, const RowFiles& files,
                                                     const std::string& account)
{
    std::vector<std::string> names;
    database.Scan(db::Query::accountRows(files.table, account, {files.column}), [&](const std::vector<db::Value>& row) {
        if (const std::optional<std::string> name = files.nameOf(row[0]))
            names.push_back(*name);
    });
    return std::make_shared<OthersNames>(database, files, names, account);
}

std::optional<std::string> OthersNames::keyOf(const std::string& name) const
{
    return storedNameKey(files_.key, name);
}

std::vector<std::string> OthersNames::keysOf(const std::vector<std::string>& names) const
{
    std::vector<std::string> keys;
    for (const std::string& name : names) {
        if (std::optional<std::string> key = keyOf(name))
            keys.push_back(std::move(*key));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::optional<std::pair<std::string, std::string>> OthersNames::otherLive(const std::vector<db::Value>& row) const
{
    const auto* text = std::get_if<std::string>(&row[0]);
    if ((text && db::unicodeUpper(*text) == account_) || db::textOf(row[1]) == "D")
        return std::nullopt;
    std::optional<std::string> name = files_.nameOf(row[2]);
    if (!name)
        return std::nullopt;
    return std::pair{std::move(*name), db::textOf(row[0])};
}

void OthersNames::look(const std::string& name, const std::string& account,
                       std::map<FileIdentity, std::string>& into) const
{
    files_.folder->walk(name, [&](const FoundFile& f) {
        into.emplace(FileIdentity{f.device, f.inode}, account);
        return StoredOutcome::Removable;  // only looked at
    });
}

std::map<FileIdentity, std::string> OthersNames::asRead(const std::vector<std::string>& names) const
{
    std::map<FileIdentity, std::string> named;
    for (const std::string& key : keysOf(names)) {
        if (const auto found = named_.find(key); found != named_.end()) {
            for (const auto& [name, account] : found->second)
                look(name, account, named);
        }
    }
    return named;
}

std::map<FileIdentity, std::string> OthersNames::forBatch(const std::vector<std::string>& names)
{
    std::map<FileIdentity, std::string> named = asRead(names);
    std::vector<std::string> known;
    std::vector<std::string> unasked;
    for (std::string& key : keysOf(names))
        (std::binary_search(asked_.begin(), asked_.end(), key) ? known : unasked).push_back(std::move(key));
    const auto take = [&](const std::vector<db::Value>& row) {
        if (const auto other = otherLive(row))
            look(other->first, other->second, named);
    };
    // A name the first read asked for: only rows changed since can have come to name it.
    const std::vector<std::string> columns{kAccountColumn, "opstatus", files_.column};
    database_.ScanNamed({files_.table, files_.column, files_.key, std::move(known), columns, mark_}, take);
    // A name one of the account's rows has taken since: any row may name it.
    database_.ScanNamed({files_.table, files_.column, files_.key, std::move(unasked), columns}, take);
    return named;
}

} // namespace run
