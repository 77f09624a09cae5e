// Finding the files a live row of another account names too.
#include "run/row_files.h"

#include "db/name_key.h"
#include "db/unicode_upper.h"

#include <algorithm>

namespace run {

std::map<FileIdentity, std::string> filesOthersName(db::Database& database, const RowFiles& files,
                                                    const std::vector<std::string>& names, const std::string& chosen)
{
    std::vector<std::string> keys;
    for (const std::string& name : names) {
        if (files.key == db::NameKey::NotesName) {
            keys.push_back(name);
        } else if (const auto key = db::nameKeyOf(files.key, name)) {
            keys.push_back(*key);
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const std::string account = db::unicodeUpper(chosen);
    std::map<FileIdentity, std::string> named;
    db::NamedRows rows{files.table, files.column, files.key, std::move(keys), {"account", "opstatus", files.column}};
    database.ScanNamed(rows, [&](const std::vector<db::Value>& row) {
        const auto* text = std::get_if<std::string>(&row[0]);
        if ((text && db::unicodeUpper(*text) == account) || db::textOf(row[1]) == "D")
            return;
        const std::optional<std::string> name = files.nameOf(row[2]);
        if (!name)
            return;
        files.folder->walk(*name, [&](const FoundFile& f) {
            named.emplace(FileIdentity{f.device, f.inode}, db::textOf(row[0]));
            return StoredOutcome::Removable;  // only looked at
        });
    });
    return named;
}

} // namespace run
