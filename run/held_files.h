// The files a run held in its backup, as the backup's manifest Held.log lists them, and moving one back.
#pragma once

#include "db/file_descriptor.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace run {

// The folder beside a numbered backup that holds the files its run held, and its manifest.
std::filesystem::path heldFolderOf(const std::filesystem::path& backup);
inline constexpr const char* kHeldManifest = "Held.log";
// A record's first line since its keys are escaped: older records without it join key texts plainly.
inline constexpr const char* kEscapedKeysLine = "keys\tescaped";
// Inside a source folder on another file system than the backup: where its held files go, in a
// folder named after the backup.
inline constexpr const char* kOtherFileSystemFolder = ".purgewell-held";

// One file the backup holds: its batch committed, and it was not moved back since.
struct HeldFile {
    std::string pass;    // Docindx, PhotoIndex or Notes
    std::string table;   // the table whose row named it
    std::string key;     // that row's key as text: db::recordKeyText when the manifest's keysEscaped
    std::string source;  // relative to the database folder, '/'-separated
    std::string held;    // relative to the database folder, '/'-separated
    std::string identity;  // the file's device and inode when it was held; empty in older records
};

// Opens the manifest of `backup` with `flags` (O_RDONLY, or O_RDWR | O_APPEND) as a run opens it:
// from the backup's folder, never through a symbolic link in place of the held folder or of the
// manifest, and only when each is what it should be. Nothing open, `why` empty: there is no
// manifest. Nothing open, `why` set: it is not taken, and why.
db::FileDescriptor openHeldRecord(const std::filesystem::path& backup, int flags, std::string& why);

struct HeldManifest {
    bool found = false;              // the backup has a manifest
    bool keysEscaped = false;        // its keys are as db::recordKeyText gives them; not in older records
    std::vector<HeldFile> files;     // in the manifest's order
    std::vector<std::string> refused;  // lines that are not taken, each with why
};

// Reads the manifest of `backup`, whose run treated the database in `databaseFolder`. A line that
// does not read, or whose paths could lead anywhere but where the run keeps files (an absolute
// path, a "..", a held path outside the backup's folders, a source outside the pass's folder), is
// refused, never followed. Throws std::runtime_error when an existing manifest cannot be read.
HeldManifest readHeldManifest(const std::filesystem::path& backup);

// What settling a record found that the next run's audit file must say, kept in that record as a
// "warn" line until a run has written it (a "said" line then follows it): a window closed or a
// database chosen again in between does not lose it.
struct UnsaidWarning {
    std::filesystem::path backup;
    std::string text;
};
// The warnings the records of `backups` keep that no run has written yet, oldest backup first.
std::vector<UnsaidWarning> unsaidWarnings(const std::vector<std::filesystem::path>& backups);
// A run wrote `warnings` into its audit file: their records say so. Gives a text for each record
// that could not say it (its warning will be written again).
std::vector<std::string> markWarningsSaid(const std::vector<UnsaidWarning>& warnings) noexcept;

// A stored file name as a held files' record gives its source below the pass's folder: its steps,
// '/'-separated, without "." and empty ones.
std::string storedNameSteps(const std::string& stored);

// Where moving a held file back ended.
enum class MoveBack { Moved, PlaceTaken, NotHeld, FolderGone, Refused };

// Moves `file` back from its held place to its source place under `databaseFolder`: a rename,
// never a copy, and never over anything at its place, nor through a symbolic link on the way.
// Gives Refused with `why` set when the system refuses the rename. Syncs both folders, or, given
// `unsynced`, adds them to it for one sync of each after many moves (syncFolder).
MoveBack moveBack(const std::filesystem::path& databaseFolder, const HeldFile& file, std::string& why,
                  std::set<std::filesystem::path>* unsynced = nullptr);
// Syncs a folder, so the renames in it outlive a power cut; gives 0 or the system's error.
int syncFolder(const std::filesystem::path& folder);

} // namespace run
