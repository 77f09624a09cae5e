// The file-system layer the passes take files away through: each file moved into the run's backup, a fault device in its way for tests.
#pragma once

#include "run/held_files.h"
#include "run/stored_path.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace run {

// what() is the file system's own message text.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file of the batch could not be moved into the held files. `failedAt` (from 0, in the order the
// batch's files were given) is the first file of its row: the rows of the files before it may be
// saved; that row's files and the later ones are not held, those of the row moved before it back in
// their place. what() is the file system's own message text.
class HeldMoveFailed : public FileError {
public:
    HeldMoveFailed(const std::string& what, std::size_t failedAt) : FileError(what), failedAt(failedAt) {}
    std::size_t failedAt;
};

// The steps of holding one file, of which a fault device is told.
// NameChosen: the file's held name chosen and its line queued for the batch's one write;
// LinesSynced: the lines on the disk, before the renames they name (again after a line of its own
// for a held place found taken).
enum class HoldStep { NameChosen, LinesSynced, Renamed };
// Where a file's move can fail: when the walk finds it, and at its rename after the batch's sync.
enum class HoldMove { Found, Rename };

// What a fault device (a test's) is asked as files are held; the remover itself counts nothing.
class HoldFaults {
public:
    virtual ~HoldFaults() = default;
    // The error the move of the file `device`/`inode` fails with at `move`, as the system would
    // report it for a file that is there but cannot go; 0 lets it go on.
    virtual int atMove(HoldMove move, std::uint64_t device, std::uint64_t inode) = 0;
    // After each step: a test can end the process there as a kill from outside would.
    virtual void atStep(HoldStep step) = 0;
};

// How a held files' record tells one file from another at the same place.
std::string identityText(std::uint64_t device, std::uint64_t inode);

// Errors that only say no file of that name can be there.
bool meansNothingThere(const std::error_code& ec) noexcept;

// The row a held file belongs to, as the held files' record names it.
struct HeldRow {
    std::string pass;   // Docindx, PhotoIndex or Notes
    std::string table;  // the table whose row names the file
    std::string key;    // that row's key as the engine shows it
};

// One file line of a held files' record.
struct HeldFileLine {
    long batch = 0;
    std::string pass;
    std::string table;
    std::string key;
    std::string source;  // below the database folder, '/'-separated
    std::string held;    // the same
    std::string identity;  // empty in a record written before it was kept
};

// Of `sources` (below the database folder) of `pass`, those a row of the database still names.
using StillNamed = std::function<std::vector<std::string>(const std::string& pass, const std::vector<std::string>& sources)>;

struct SettledFiles {
    std::vector<std::string> putBack;  // each file's source
    std::vector<std::string> notBack;  // what could not go back, and where it stays
    std::vector<std::string> refused;  // records not read, each with why
    // Batches a run left open whose commit the database does not show: that run's audit file may
    // end in their entries, for rows that were not changed.
    std::size_t batchesInDoubt = 0;
};

// The next run's entry after a run that died between its last batch's entries and that batch's commit.
inline constexpr const char* kEndedBeforeCommitEntry =
    "An earlier run ended before its last batch was saved: the last batch of entries in the audit file it"
    " wrote may name rows that were not changed";

// The next run's entry after settling found batches left open whose commit the database does not
// show (`endedBeforeCommit`) and put back the files of `putBack`; empty when there is nothing to say.
std::string settledEntryText(bool endedBeforeCommit, const std::vector<std::string>& putBack);

// Settles what a run that died left open in the records of `backups` (in `databaseFolder`):
// a file a row still names goes back where it was, nothing overwritten, for the row's change
// was not saved; a file no row names stays the backup's. A record another live run holds is
// left to it. What the next run's audit file must say of it is kept in the record (unsaidWarnings). Throws FileError with the system's message.
SettledFiles settleOpenBatches(const std::filesystem::path& databaseFolder, const std::vector<std::filesystem::path>& backups,
                               const StillNamed& stillNamed);

// Nothing leaves for good before its row's change is saved: inside a batch each file is renamed
// into the folder of held files that belongs to the run's backup (on its own file system when
// the source folder is on another one), and the record of the batch says so before the commit.
// After the commit the files stay there, as their rows stay in the backed-up database; a batch
// that ends without its commit moves them back.
class FileRemover {
public:
    FileRemover();
    ~FileRemover();
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;

    // Where the files go from now on: the database's folder and the run's numbered backup in it.
    void holdIn(const std::filesystem::path& databaseFolder, const std::filesystem::path& backup);

    // Moves the regular file `storedName` leads to in `folder` (`folderText` below the database
    // folder) into the held files, from the folder handle the walk checked it in, and records it
    // as `row`'s. Removable: moved. Any other outcome: nothing was moved. Throws FileError with
    // the system's message when the file is there but cannot go.
    // A file `keep` says to keep is left where it is; its outcome is still Removable.
    StoredFile remove(StoredFolder& folder, std::string_view folderText, std::string_view storedName,
                      const HeldRow& row, const std::function<bool(const FoundFile&)>& keep = {});

    // The batch's files given so far, moved or waiting for their move.
    std::size_t filesInBatch() const noexcept { return moved_.size(); }
    // Syncs the record, then moves the files given since: no move reaches the disk before the line
    // that names it. A file that cannot go throws HeldMoveFailed, its line and the later ones taken
    // back, and its row's files moved before it back in their place; any other failure (one of those
    // that cannot go back, say) leaves the batch not to be saved. Throws FileError with the system's message.
    void renameHeld();

    // Before the batch's commit: the files given are moved (renameHeld), and every folder a file of the batch left or reached, and the
    // record, on the disk. Throws FileError with the system's message.
    void syncFolders();
    // The batch's commit went through: its files are the backup's.
    void committed();
    // The batch ended without its commit: its files go back where they were, nothing overwritten.
    // Gives a text for each file that could not go back, saying where it stays.
    std::vector<std::string> moveBack() noexcept;
    // A batch that changed no row (the notes pass's) was saved: its files stay held, its record
    // batch open, until the rows that name them are saved (committedRows) or the run ends
    // (putBackWaiting).
    void keepWaiting();
    // A batch was saved that changed the rows of `table` with these keys: the waiting files of
    // those rows are the backup's now, listed again in a batch of their own that is saved.
    void committedRows(const std::string& table, const std::vector<std::string>& keys);
    // The run ends: waiting files whose rows were not saved go back where they were, and every
    // waiting batch is closed in the record. Gives a text for each file that could not go back.
    std::vector<std::string> putBackWaiting() noexcept;
    bool waiting() const noexcept { return !waiting_.empty(); }

    // Whether the commit went through is not known: the record leaves the batch open, and the next
    // choice of the database settles it.
    void leaveInDoubt() noexcept;

    // Where a fault device stands in the way of the files' moves; none: only the system's own failures.
    void setFaults(HoldFaults* faults) noexcept { faults_ = faults; }

    // The warnings of settled records the next run's audit file says; once its entry is synced,
    // and not before, their records say so. A record that cannot say so only has its warning said again.
    void warnAtNextRun(std::vector<UnsaidWarning> warnings) { unsaid_ = std::move(warnings); }
    void warningsWritten() noexcept { (void)markWarningsSaid(std::exchange(unsaid_, {})); }

    // Files of saved batches since this remover was made.
    std::size_t removed() const noexcept { return removed_; }

private:
    struct Folder;
    using FolderRef = std::shared_ptr<Folder>;
    struct Moved {
        FolderRef from;
        std::string fromName;
        FolderRef to;
        std::string toName;
        std::string held;  // below the database folder
        HeldRow row;
        std::string source;
        long batch = 0;
        std::string identity;  // the file's device and inode, as identityText gives them
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool renamed = false;  // its line is queued from the row loop, its rename waits for the batch's sync
    };
    void renameGiven();
    std::string lineOf(long batch, const Moved& m) const;
    FolderRef known(int fd);
    FolderRef heldFolderFor(StoredFolder& folder, std::string_view folderText, const FoundFile& file,
                            std::string& heldText);
    FolderRef stepInto(const FolderRef& parent, const std::string& step);
    FolderRef openStep(const FolderRef& parent, const std::string& step);
    void openRecord();
    void openRoot();
    void startBatch();
    // Adds a line to those the next write takes to the record.
    void queueLine(const std::string& line);
    // Writes the lines queued, then this one.
    void writeLine(const std::string& line);
    void writeQueued();
    void closeWaitingBatches();
    // The first numbered name this batch has not chosen; the first one free on the disk as well.
    std::string unchosenHeldName(const FolderRef& to, const std::string& leaf) const;
    std::string freeHeldName(const FolderRef& to, const std::string& leaf) const;
    std::string voidLineOf(const Moved& m) const;
    static bool sameRow(const Moved& a, const Moved& b);

    std::filesystem::path databaseFolder_;
    std::filesystem::path backup_;
    FolderRef root_;  // the backup's folder of held files
    std::map<std::string, FolderRef> otherRoots_;  // by source folder, on their own file systems
    std::unique_ptr<db::FileDescriptor> record_;
    std::string queued_;  // lines for the record's next write
    bool recordUnsynced_ = false;
    std::string unsaveable_;  // why the batch must not be saved: a line names a move not taken back, say
    long nextBatch_ = 1;
    long batch_ = 0;  // the open batch's number; 0 while none is
    std::vector<FolderRef> touched_;
    std::map<std::pair<const Folder*, std::string>, FolderRef> steps_;  // this batch's held folders
    // Where the batch's last file went: the next one from the same folder goes there too.
    struct HeldPlace {
        const StoredFolder* folder;
        std::string folderText;
        std::string dir;  // the file's folder below the pass's, '/'-ended, or empty
        bool onRoot;      // on the backup's file system
        FolderRef to;
        std::string heldText;      // below the database folder, '/'-ended
        std::string sourcePrefix;  // the pass's folder below the database folder, '/'-ended
    };
    std::optional<HeldPlace> lastPlace_;
    FolderRef passTop_;  // this batch's pass folder, and the descriptor its StoredFolder holds it by
    const StoredFolder* passTopOf_ = nullptr;
    int passTopFd_ = -1;
    std::vector<Moved> moved_;
    std::set<std::pair<const Folder*, std::string>> chosenNames_;  // this batch's held names
    std::vector<Moved> waiting_;
    std::map<long, bool> waitingBatches_;  // each waiting batch, and whether a file of it went back
    std::size_t removed_ = 0;
    HoldFaults* faults_ = nullptr;
    std::vector<UnsaidWarning> unsaid_;
};

} // namespace run
