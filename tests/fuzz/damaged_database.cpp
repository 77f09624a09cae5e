// Fuzz target: a damaged database file opens with a clear error, or lists its accounts and runs a
// table pass in both modes to a result or a clear error entry; never a crash or a hang.
#include "db/db_error.h"
#include "run/account_purge.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

using fuzzing::require;
using namespace testing_support;

namespace {

// The seeds' raw key (tests/fuzz/make_seeds.sh): it skips the key derivation, so an input costs
// microseconds instead of the derivation's tens of milliseconds; pages are decrypted and checked
// exactly as with a password.
constexpr const char* kSeedKey = "x'507572676577656c6c2066757a7a2073656564206461746162617365206b6579'";

// A plain file reaches the engine's page and schema reading, which the encryption's check of every
// page keeps mutations of the encrypted seed away from.
bool isPlainDatabase(const std::uint8_t* data, std::size_t size)
{
    static constexpr char kHeader[] = "SQLite format 3";
    return size >= sizeof kHeader && std::memcmp(data, kHeader, sizeof kHeader) == 0;
}

std::string readAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The entries one table pass wrote must end it with a result or an error that says something.
void requireClearEnd(const std::string& entries, bool result)
{
    const std::string ending = std::string(kStamp) + "\r\n\r\n";
    const std::string closing = "MasterFileRecord Function Complete and Exit" + ending;
    require(entries.rfind("MasterFileRecord Function entered for Table Letters", 0) == 0, "the pass opens with its entry");
    if (result) {
        const bool closed = entries.size() >= closing.size() && entries.compare(entries.size() - closing.size(), closing.size(), closing) == 0;
        const bool noRecords = entries.find("+ - No Records" + ending) != std::string::npos;
        require(closed || noRecords, "a pass that succeeds ends with its closing or no-records entry");
        return;
    }
    const std::string error = "Error Occured: ";
    const auto at = entries.find(error);
    require(at != std::string::npos, "a pass that fails writes its error entry");
    require(entries.compare(at + error.size(), ending.size(), ending) != 0, "the error entry says what failed");
    require(entries.size() >= closing.size() && entries.compare(entries.size() - closing.size(), closing.size(), closing) == 0,
            "the error exit writes the closing entry");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const TempFolder folder;
    const std::filesystem::path file = folder.path() / "comp.mdb";
    std::error_code ec;
    // A journal left by an earlier input would be rolled into this one.
    std::filesystem::remove(folder.path() / "comp.mdb-journal", ec);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        require(static_cast<bool>(out), "the input is written to the file");
    }

    ScriptedItems items;
    const FixedClock clock;
    run::AccountPurge purge(items, clock, testLocale());
    purge.impFilePath = folder.path().string() + "/";
    try {
        purge.dbSource.Open(file.string(), isPlainDatabase(data, size) ? "" : kSeedKey, {.busyTimeoutMs = 0});
    } catch (const db::DbError& e) {
        require(std::strlen(e.what()) > 0, "a file that does not open says why");
        return 0;
    }
    purge.gDBOpen = true;

    purge.GetSourceAccounts();
    if (!items.shown.empty()) {
        const std::string prefix = "The account list could not be read: ";
        require(items.shown.size() == 1 && items.shown[0].text.size() > prefix.size()
                    && items.shown[0].text.rfind(prefix, 0) == 0 && items.accountList.empty(),
                "a failing account list is one box with the engine's message and an empty list");
    }
    items.comboText = items.accountList.empty() ? "ACME" : items.accountList.front();

    require(purge.nextFile.open(folder.path() / "Import.Aud"), "the audit file opens");
    std::size_t written = 0;
    for (const bool flagOnly : {true, false}) {
        items.flag = flagOnly;
        const bool result = alone(purge, items).MasterFileRecord("Letters", run::kMasterFieldKey);
        const std::string audit = readAll(purge.nextFile.path());
        requireClearEnd(audit.substr(written), result);
        written = audit.size();
    }
    purge.nextFile.close();
    require(!purge.nextFile.firstFailure(), "every entry reached the audit file");
    return 0;
}
