// What a run over the sample's account ACME writes to the audit file, and the files it owns.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The audit entries of one table pass over the sample's rows of ACME, given by their column 4.
std::vector<std::string> masterEntries(const std::string& table, const std::vector<std::string>& codes);

// What the sample holds for ACME in the sixteen tables, in run order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& acmeRows();

// The entries of the index and notes passes over the sample's ACME.
std::vector<std::string> fileEntries(bool flagOnly);

// The files of ACME the sample writes, relative to the database folder.
const std::vector<std::string>& acmeFiles();

// The files of ACME the index passes take: a run that stops before the account's complaints are
// saved puts their notes files back.
std::vector<std::string> acmeIndexFiles();

// Every entry of a run over ACME up to and including the first `tables` table passes.
std::vector<std::string> runEntries(bool flagOnly, std::size_t tables);

// The entries of a whole run over ACME that completes.
std::vector<std::string> wholeRunEntries(bool flagOnly);

} // namespace testing_support
