// Moving the files an index or notes row names into the run's backup, and back when the batch is not saved.
#include "run/file_remover.h"
#include "db/system_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

namespace run {

namespace {

std::vector<std::string> stepsOf(std::string_view text)
{
    std::vector<std::string> steps;
    std::string step;
    for (const char c : text) {
        if (c == '/' || c == '\\') {
            if (!step.empty())
                steps.push_back(std::move(step));
            step.clear();
        } else {
            step += c;
        }
    }
    if (!step.empty())
        steps.push_back(std::move(step));
    return steps;
}

std::string joined(const std::vector<std::string>& steps, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += steps[i] + "/";
    return text;
}

// A record line holds its fields between tabs: a name with a tab or a line break in it could not
// be read back as it was written.
bool recordable(std::string_view text) { return text.find_first_of("\t\r\n") == std::string_view::npos; }

[[noreturn]] void fail(int error) { throw FileError(db::systemMessage(error)); }

// Renames without ever replacing what is there; false when `to` is taken.
bool renameNoReplace(int fromFolder, const char* from, int toFolder, const char* to)
{
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL)
        return false;
    // A file system without the flag: a second name first, which is never one already taken.
    if (::linkat(fromFolder, from, toFolder, to, 0) != 0)
        return false;
    if (::unlinkat(fromFolder, from, 0) != 0) {
        const int error = errno;
        (void)::unlinkat(toFolder, to, 0);
        errno = error;
        return false;
    }
    return true;
}

// The held files' record as it stands, read from its start whatever its offset.
std::string wholeRecord(int fd)
{
    std::string text;
    char buffer[8192];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0)
            fail(errno);
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

} // namespace

std::string identityText(std::uint64_t device, std::uint64_t inode)
{
    return std::to_string(device) + ":" + std::to_string(inode);
}

bool meansNothingThere(const std::error_code& ec) noexcept
{
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory
           || ec == std::errc::filename_too_long || ec == std::errc::too_many_symbolic_link_levels;
}

struct FileRemover::Folder {
    db::FileDescriptor fd;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool changed = false;  // an entry of it came or went in this batch: synced before the commit
};

FileRemover::FileRemover() = default;
FileRemover::~FileRemover() = default;

void FileRemover::holdIn(const std::filesystem::path& databaseFolder, const std::filesystem::path& backup)
{
    // Closed even for the same backup: the record is then free for the settling of a batch left open.
    // A commit line lost with an unsynced record only leaves its batch to be settled again.
    if (record_ && !queued_.empty()) {
        try {
            writeQueued();
        } catch (const FileError&) {
            // Lines of a batch that ended are lost to the record: settling decides it from the database.
        }
    }
    if (record_ && recordUnsynced_)
        (void)::fdatasync(record_->get());
    record_.reset();
    if (databaseFolder == databaseFolder_ && backup == backup_)
        return;
    databaseFolder_ = databaseFolder;
    backup_ = backup;
    record_.reset();
    recordUnsynced_ = false;
    nextBatch_ = 0;  // read from the record when it is first opened
}

FileRemover::FolderRef FileRemover::known(int fd)
{
    struct stat at {};
    if (::fstat(fd, &at) != 0)
        fail(errno);
    for (const FolderRef& f : touched_) {
        if (f->device == at.st_dev && f->inode == at.st_ino)
            return f;
    }
    auto folder = std::make_shared<Folder>();
    folder->fd = db::FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!folder->fd.isOpen())
        fail(errno);
    folder->device = at.st_dev;
    folder->inode = at.st_ino;
    touched_.push_back(folder);
    return folder;
}

FileRemover::FolderRef FileRemover::stepInto(const FolderRef& parent, const std::string& step)
{
    // Within a batch a held folder, once made and opened, is taken again from its handle.
    const auto key = std::make_pair(parent.get(), step);
    if (const auto found = steps_.find(key); found != steps_.end())
        return found->second;
    FolderRef folder = openStep(parent, step);
    steps_.emplace(key, folder);
    return folder;
}

FileRemover::FolderRef FileRemover::openStep(const FolderRef& parent, const std::string& step)
{
    // Only this process's user reads what a run took away.
    if (::mkdirat(parent->fd.get(), step.c_str(), 0700) == 0)
        parent->changed = true;
    else if (errno != EEXIST)
        fail(errno);
    // Never through a link: a link planted under a held name would take the files elsewhere.
    db::FileDescriptor next(::openat(parent->fd.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.isOpen())
        throw FileError(step + ": " + db::systemMessage(errno));
    return known(next.get());
}

void FileRemover::openRecord()
{
    // Its lock is what tells a live run's record from a dead one's, so the old one goes first.
    record_.reset();
    db::FileDescriptor record(
        ::openat(root_->fd.get(), kHeldManifest, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!record.isOpen())
        throw FileError(std::string(kHeldManifest) + ": " + db::systemMessage(errno));
    struct stat st {};
    if (::fstat(record.get(), &st) != 0)
        fail(errno);
    if (!S_ISREG(st.st_mode))
        throw FileError(std::string(kHeldManifest) + " is not a regular file.");
    if (::flock(record.get(), LOCK_EX | LOCK_NB) != 0)
        throw FileError(std::string(kHeldManifest) + ": "
                        + (errno == EWOULDBLOCK ? std::string("another run is holding files in this backup")
                                                : db::systemMessage(errno)));
    // A new record says first that its keys are one to one; one written before is read as it was.
    if (::fstat(record.get(), &st) != 0)
        fail(errno);
    if (st.st_size == 0) {
        const std::string line = std::string(kEscapedKeysLine) + "\n";
        if (::write(record.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw FileError(std::string(kHeldManifest) + ": " + db::systemMessage(errno ? errno : ENOSPC));
    }
    if (nextBatch_ == 0) {
        // Batch numbers stay unique in the record: an earlier run on the same backup went before.
        const std::string text = wholeRecord(record.get());
        long highest = 0;
        for (std::size_t from = 0; from < text.size();) {
            std::size_t end = text.find('\n', from);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(from, end - from);
            if (line.rfind("hold\t", 0) == 0)
                highest = std::max(highest, std::strtol(line.c_str() + 5, nullptr, 10));
            from = end + 1;
        }
        nextBatch_ = highest + 1;
    }
    record_ = std::make_unique<db::FileDescriptor>(std::move(record));
}

void FileRemover::queueLine(const std::string& line)
{
    queued_ += line;
    queued_ += '\n';
}

void FileRemover::writeLine(const std::string& line)
{
    queueLine(line);
    writeQueued();
}

void FileRemover::writeQueued()
{
    // One write for all the lines queued: a batch's file lines cost one call, not one each.
    const std::string bytes = std::exchange(queued_, {});
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(record_->get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            // A torn line would run into the next one: the record goes back to its last whole line.
            struct stat st {};
            const bool whole = done == 0
                               || (::fstat(record_->get(), &st) == 0
                                   && ::ftruncate(record_->get(), st.st_size - static_cast<off_t>(done)) == 0);
            throw FileError(std::string(kHeldManifest) + ": " + db::systemMessage(error)
                            + (whole ? "" : "; its last line could not be cut back"));
        }
        done += static_cast<std::size_t>(n);
    }
}

void FileRemover::startBatch()
{
    openRoot();
    batch_ = nextBatch_++;
    queueLine("hold\t" + std::to_string(batch_));
}

void FileRemover::openRoot()
{
    if (backup_.empty())
        throw FileError("No backup of the database was made, so no file can be taken away.");
    // The last batch's commit line needs no sync of its own: this batch's sync before its commit
    // takes it along, and lost to a power cut it only leaves that batch to be settled from the database.
    steps_.clear();
    lastPlace_.reset();
    // Opened again for each batch: a folder removed meanwhile must not swallow files unseen.
    db::FileDescriptor top(::open(databaseFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.isOpen())
        throw FileError(databaseFolder_.string() + ": " + db::systemMessage(errno));
    root_ = stepInto(known(top.get()), heldFolderOf(backup_.filename()).string());
    openRecord();
}

FileRemover::FolderRef FileRemover::heldFolderFor(StoredFolder& folder, std::string_view folderText,
                                                  const FoundFile& file, std::string& heldText)
{
    const std::vector<std::string> passSteps = stepsOf(folderText);
    const std::vector<std::string> fileSteps = stepsOf(file.relative);
    const std::string backupName = backup_.filename().string();
    FolderRef at;
    std::vector<std::string> below;
    if (file.device == root_->device) {
        at = root_;
        heldText = heldFolderOf(backupName).string() + "/";
        below = passSteps;
    } else {
        // A rename never crosses file systems: the source folder's own disk keeps its files.
        const std::string key(folderText);
        auto found = otherRoots_.find(key);
        if (found == otherRoots_.end()) {
            const int top = folder.openedFolder();
            if (top < 0)
                throw FileError(key + ": " + db::systemMessage(ENOENT));
            const FolderRef passFolder = known(top);
            const FolderRef own = stepInto(stepInto(passFolder, kOtherFileSystemFolder), backupName);
            found = otherRoots_.emplace(key, own).first;
        }
        at = found->second;
        heldText = joined(passSteps, passSteps.size()) + kOtherFileSystemFolder + "/" + backupName + "/";
        if (at->device != file.device)
            throw FileError(joined(passSteps, passSteps.size()) + file.relative
                            + " is on another file system than its folder, so it cannot be moved aside without a copy.");
    }
    for (std::size_t i = 0; i + 1 < fileSteps.size(); ++i)
        below.push_back(fileSteps[i]);
    for (const std::string& step : below)
        at = stepInto(at, step);
    heldText += joined(below, below.size());
    return at;
}

StoredFile FileRemover::remove(StoredFolder& folder, std::string_view folderText, std::string_view storedName,
                               const HeldRow& row, const std::function<bool(const FoundFile&)>& keep)
{
    return folder.walk(storedName, [&](const FoundFile& file) {
        if (keep && keep(file))
            return StoredOutcome::Removable;
        if (!recordable(file.relative))
            return StoredOutcome::NotAName;
        if (const int error = faults_ ? faults_->atMove(HoldMove::Found, file.device, file.inode) : 0)
            fail(error);
        if (batch_ == 0)
            startBatch();
        // The pass's own folder stays open as long as its StoredFolder: known once a batch.
        const bool inTop = file.folder == folder.openedFolder();
        if (inTop && (!passTop_ || passTopOf_ != &folder || passTopFd_ != file.folder)) {
            passTop_ = known(file.folder);
            passTopOf_ = &folder;
            passTopFd_ = file.folder;
        }
        const FolderRef from = inTop ? passTop_ : known(file.folder);
        // A batch's files mostly share a folder: its held folder and texts are worked out once.
        const std::string_view relative(file.relative);
        const std::string_view dir = relative.substr(0, relative.rfind('/') == std::string_view::npos ? 0 : relative.rfind('/') + 1);
        const bool onRoot = file.device == root_->device;
        if (!lastPlace_ || lastPlace_->folder != &folder || lastPlace_->folderText != folderText || lastPlace_->dir != dir
            || lastPlace_->onRoot != onRoot || lastPlace_->to->device != file.device) {
            HeldPlace place{&folder, std::string(folderText), std::string(dir), onRoot, {}, {}, {}};
            place.to = heldFolderFor(folder, folderText, file, place.heldText);
            place.sourcePrefix = joined(stepsOf(folderText), stepsOf(folderText).size());
            lastPlace_ = std::move(place);
        }
        const FolderRef& to = lastPlace_->to;
        const std::string& heldText = lastPlace_->heldText;
        const std::string leaf = file.name;
        const std::string source = lastPlace_->sourcePrefix + file.relative;
        const std::string identity = identityText(file.device, file.inode);
        // The held name is chosen now and its line queued; the rename waits for the batch's
        // record sync, so that no rename reaches the disk before the line that names it. A name
        // already taken on the disk shows at the rename, which never replaces.
        Moved m{from, leaf, to, unchosenHeldName(to, leaf), {}, row, source, batch_, identity, file.device, file.inode};
        m.held = heldText + m.toName;
        queueLine(lineOf(batch_, m));
        if (faults_)
            faults_->atStep(HoldStep::NameChosen);
        chosenNames_.insert({to.get(), m.toName});
        moved_.push_back(std::move(m));
        return StoredOutcome::Removable;
    });
}

std::string FileRemover::unchosenHeldName(const FolderRef& to, const std::string& leaf) const
{
    std::string name = leaf;
    for (int n = 1; chosenNames_.count({to.get(), name}); ++n)
        name = leaf + ".~" + std::to_string(n) + "~";
    return name;
}

std::string FileRemover::freeHeldName(const FolderRef& to, const std::string& leaf) const
{
    // A held name already taken is never overwritten: the first free numbered name instead.
    std::string name = leaf;
    for (int n = 1;; ++n) {
        struct stat there {};
        if (!chosenNames_.count({to.get(), name})
            && ::fstatat(to->fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return name;
        name = leaf + ".~" + std::to_string(n) + "~";
    }
}

void FileRemover::renameHeld()
{
    try {
        renameGiven();
    } catch (const HeldMoveFailed&) {
        throw;
    } catch (const FileError& e) {
        // The batch's own failure is what its end reports, not only that it cannot be saved.
        if (!unsaveable_.empty())
            unsaveable_ = e.what();
        throw;
    }
}

void FileRemover::renameGiven()
{
    if (std::all_of(moved_.begin(), moved_.end(), [](const Moved& m) { return m.renamed; }))
        return;
    // Until the renames are through, a failure of the record leaves the batch not to be saved: a
    // sync that failed once may seem to succeed the next time with the lines lost.
    unsaveable_ = std::string(kHeldManifest) + ": a line of this batch could not be taken back";
    // The batch's one sync before its renames: after it every line names a file that may go.
    writeQueued();
    if (::fdatasync(record_->get()) != 0)
        throw FileError(std::string(kHeldManifest) + ": " + db::systemMessage(errno));
    if (faults_)
        faults_->atStep(HoldStep::LinesSynced);
    for (std::size_t i = 0; i < moved_.size(); ++i) {
        Moved& m = moved_[i];
        if (m.renamed)
            continue;
        // The file is the one the row's walk found, or it does not go: another user may have put
        // another file at its name since.
        struct stat there {};
        int error = 0;
        if (::fstatat(m.from->fd.get(), m.fromName.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
            error = errno;
        else if (!S_ISREG(there.st_mode) || there.st_dev != m.device || there.st_ino != m.inode)
            error = ESTALE;
        else if (faults_)
            error = faults_->atMove(HoldMove::Rename, there.st_dev, there.st_ino);
        while (error == 0) {
            if (renameNoReplace(m.from->fd.get(), m.fromName.c_str(), m.to->fd.get(), m.toName.c_str())) {
                m.from->changed = true;
                m.to->changed = true;
                m.renamed = true;
                if (faults_)
                    faults_->atStep(HoldStep::Renamed);
                break;
            }
            error = errno;
            if (error != EEXIST)
                break;
            // Taken on the disk (an earlier batch's file, or an earlier run's): the first free name
            // instead, with a line of its own on the disk before the rename.
            queueLine(voidLineOf(m));
            error = 0;
            chosenNames_.insert({m.to.get(), m.toName});
            const std::string heldText = m.held.substr(0, m.held.size() - m.toName.size());
            m.toName = freeHeldName(m.to, m.fromName);
            m.held = heldText + m.toName;
            queueLine(lineOf(m.batch, m));
            writeQueued();
            if (::fdatasync(record_->get()) != 0)
                throw FileError(std::string(kHeldManifest) + ": " + db::systemMessage(errno));
            if (faults_)
                faults_->atStep(HoldStep::LinesSynced);
        }
        if (m.renamed)
            continue;
        if (meansNothingThere(std::error_code(error, std::system_category()))) {
            // Gone in the meantime: nothing to hold, as when the walk finds nothing.
            queueLine(voidLineOf(m));
            continue;
        }
        const std::string why = error == ESTALE ? m.source + " was replaced after its row was read." : db::systemMessage(error);
        // Its row stays, so the row's files moved before it go back first: back in their place
        // before the lines that take them back, so that a crash between the two leaves a line
        // whose held place is empty, which settling passes by.
        std::size_t rowStart = i;
        while (rowStart > 0 && sameRow(moved_[rowStart - 1], m))
            --rowStart;
        std::string lines;
        for (std::size_t j = rowStart; j < i; ++j) {
            Moved& earlier = moved_[j];
            if (!earlier.renamed)
                continue;
            if (!renameNoReplace(earlier.to->fd.get(), earlier.toName.c_str(), earlier.from->fd.get(),
                                 earlier.fromName.c_str())) {
                // Held with its row unchanged: the batch is not saved, and its end lists the file.
                const int back = errno;
                unsaveable_ = earlier.source + " could not go back after " + m.source + " of the same row could not be"
                              + " moved (" + why + "): " + (back == EEXIST ? "its place is taken" : db::systemMessage(back));
                throw FileError(unsaveable_);
            }
            earlier.renamed = false;
            lines += voidLineOf(earlier) + "\n";
        }
        // It and every later file stay where they are; the rows' files before it may be saved.
        for (std::size_t j = i; j < moved_.size(); ++j)
            lines += voidLineOf(moved_[j]) + "\n";
        lines.pop_back();
        writeLine(lines);
        std::erase_if(moved_, [](const Moved& n) { return !n.renamed; });
        unsaveable_.clear();
        throw HeldMoveFailed(why, rowStart);
    }
    std::erase_if(moved_, [](const Moved& m) { return !m.renamed; });
    unsaveable_.clear();
}

bool FileRemover::sameRow(const Moved& a, const Moved& b)
{
    return a.batch == b.batch && a.row.pass == b.row.pass && a.row.table == b.row.table && a.row.key == b.row.key;
}

std::string FileRemover::voidLineOf(const Moved& m) const
{
    // The move of the line with this held place did not happen.
    return "void\t" + std::to_string(m.batch) + "\t" + m.held;
}

std::string FileRemover::lineOf(long batch, const Moved& m) const
{
    return "file\t" + std::to_string(batch) + "\t" + m.row.pass + "\t" + m.row.table + "\t" + m.row.key + "\t" + m.source
           + "\t" + m.held + (m.identity.empty() ? std::string() : "\t" + m.identity);
}

void FileRemover::keepWaiting()
{
    if (batch_ == 0)
        return;
    if (moved_.empty()) {
        committed();
        return;
    }
    waitingBatches_.emplace(batch_, false);
    for (Moved& m : moved_)
        waiting_.push_back(std::move(m));
    leaveInDoubt();
}

void FileRemover::committedRows(const std::string& table, const std::vector<std::string>& keys)
{
    if (waiting_.empty() || keys.empty())
        return;
    const std::set<std::string> saved(keys.begin(), keys.end());
    std::vector<Moved> now;
    std::erase_if(waiting_, [&](Moved& m) {
        if (m.row.table != table || !saved.count(m.row.key))
            return false;
        now.push_back(std::move(m));
        return true;
    });
    if (now.empty())
        return;
    // After the rows' commit: a crash before these lines leaves the waiting batch open, and the
    // next choice keeps the files whose rows are gone.
    openRoot();
    touched_.clear();
    steps_.clear();
    lastPlace_.reset();
    passTop_.reset();
    root_.reset();
    const long batch = nextBatch_++;
    std::string lines = "hold\t" + std::to_string(batch);
    for (const Moved& m : now)
        lines += "\n" + lineOf(batch, m);
    lines += "\ncommit\t" + std::to_string(batch);
    writeLine(lines);
    recordUnsynced_ = true;
    removed_ += now.size();
    closeWaitingBatches();
}

void FileRemover::closeWaitingBatches()
{
    for (auto b = waitingBatches_.begin(); b != waitingBatches_.end();) {
        const bool open = std::any_of(waiting_.begin(), waiting_.end(), [&](const Moved& m) { return m.batch == b->first; });
        if (open) {
            ++b;
            continue;
        }
        // Each of its files is listed again in a later batch, which says where it belongs.
        writeLine((b->second ? "back\t" : "commit\t") + std::to_string(b->first));
        b = waitingBatches_.erase(b);
    }
}

std::vector<std::string> FileRemover::putBackWaiting() noexcept
{
    std::vector<std::string> left;
    if (waiting_.empty() && waitingBatches_.empty())
        return left;
    try {
        openRoot();
        touched_.clear();
        steps_.clear();
        lastPlace_.reset();
        passTop_.reset();
        root_.reset();
        std::vector<Moved> back = std::move(waiting_);
        waiting_.clear();
        if (!back.empty()) {
            const long batch = nextBatch_++;
            std::string lines = "hold\t" + std::to_string(batch);
            for (const Moved& m : back)
                lines += "\n" + lineOf(batch, m);
            writeLine(lines);
            if (::fdatasync(record_->get()) != 0)
                fail(errno);
            for (auto m = back.rbegin(); m != back.rend(); ++m) {
                waitingBatches_[m->batch] = true;
                if (!renameNoReplace(m->to->fd.get(), m->toName.c_str(), m->from->fd.get(), m->fromName.c_str())) {
                    const int error = errno;
                    left.push_back(m->held + ": " + (error == EEXIST ? "its place is taken" : db::systemMessage(error)));
                }
                if (::fsync(m->from->fd.get()) != 0 || ::fsync(m->to->fd.get()) != 0)
                    left.push_back(db::systemMessage(errno));
            }
            writeLine("back\t" + std::to_string(batch));
        }
        closeWaitingBatches();
        if (::fdatasync(record_->get()) != 0)
            left.push_back(std::string(kHeldManifest) + ": " + db::systemMessage(errno));
    } catch (const std::exception& e) {
        left.emplace_back(e.what());
    }
    waitingBatches_.clear();
    return left;
}

void FileRemover::syncFolders()
{
    if (!unsaveable_.empty())
        throw FileError(unsaveable_);
    const bool holdsFiles = batch_ != 0;
    if (!holdsFiles) {
        // A batch without files is in the record too: a run that dies before its commit then
        // tells the next one that its last entries may name rows that were not changed. It moves
        // nothing, so the record the run holds locked is enough: batches of a row each must not
        // pay for opening the held folders. Written, not synced: a killed run leaves the lines all
        // the same, and a sync of its own in every batch of a flag-only run would cost more than
        // keeping the warning through a power cut is worth; the next batch's sync, or the run's
        // end, takes them to the disk.
        if (backup_.empty())
            return;
        if (!record_)
            openRoot();
        batch_ = nextBatch_++;
        writeLine("hold\t" + std::to_string(batch_) + "\nentries\t" + std::to_string(batch_));
        recordUnsynced_ = true;
        return;
    }
    renameHeld();
    for (const FolderRef& f : touched_) {
        if (f->changed && ::fsync(f->fd.get()) != 0)
            fail(errno);
    }
    // From here the batch's entries may reach the audit file before its commit.
    writeLine("entries\t" + std::to_string(batch_));
    if (::fdatasync(record_->get()) != 0)
        throw FileError(std::string(kHeldManifest) + ": " + db::systemMessage(errno));
    recordUnsynced_ = false;
}

void FileRemover::committed()
{
    if (batch_ == 0)
        return;
    const long batch = batch_;
    removed_ += moved_.size();
    leaveInDoubt();
    // Synced with the next batch that holds files, or at the next choice; lost to a power
    // cut, the next choice settles the batch from the database.
    recordUnsynced_ = true;
    writeLine("commit\t" + std::to_string(batch));
}

std::vector<std::string> FileRemover::moveBack() noexcept
{
    std::vector<std::string> left;
    if (batch_ == 0)
        return left;
    try {
        for (auto m = moved_.rbegin(); m != moved_.rend(); ++m) {
            if (!m->renamed)
                continue;
            if (!renameNoReplace(m->to->fd.get(), m->toName.c_str(), m->from->fd.get(), m->fromName.c_str())) {
                const int error = errno;
                left.push_back(m->held + ": " + (error == EEXIST ? "its place is taken" : db::systemMessage(error)));
            }
        }
        for (const FolderRef& f : touched_) {
            if (f->changed && ::fsync(f->fd.get()) != 0)
                left.push_back(db::systemMessage(errno));
        }
        const long batch = batch_;
        leaveInDoubt();
        writeLine("back\t" + std::to_string(batch));
        if (::fdatasync(record_->get()) != 0)
            left.push_back(std::string(kHeldManifest) + ": " + db::systemMessage(errno));
    } catch (const std::exception& e) {
        left.emplace_back(e.what());
    }
    leaveInDoubt();
    return left;
}

void FileRemover::leaveInDoubt() noexcept
{
    steps_.clear();
    lastPlace_.reset();
    passTop_.reset();
    batch_ = 0;
    unsaveable_.clear();
    moved_.clear();
    chosenNames_.clear();
    touched_.clear();
    otherRoots_.clear();
    root_.reset();
}

namespace {

std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        fields.push_back(line.substr(from, tab - from));
    fields.push_back(line.substr(from));
    return fields;
}

// The folder holding `relative` (below `top`) and its last step, never through a link below the
// first step; the first is followed only when it is a pass's folder, as the walk follows it.
struct Parent {
    db::FileDescriptor folder;
    std::string leaf;
};

Parent parentOf(const std::filesystem::path& top, const std::string& relative, bool followFirst)
{
    const std::vector<std::string> steps = stepsOf(relative);
    if (steps.empty())
        throw FileError(relative + ": " + db::systemMessage(ENOENT));
    db::FileDescriptor at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.isOpen())
        throw FileError(top.string() + ": " + db::systemMessage(errno));
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (i == 0 && followFirst ? 0 : O_NOFOLLOW);
        db::FileDescriptor next(::openat(at.get(), steps[i].c_str(), flags));
        if (!next.isOpen())
            throw FileError(relative + ": " + db::systemMessage(errno));
        at = std::move(next);
    }
    return {std::move(at), steps.back()};
}

struct OpenBatch {
    long number = 0;
    bool entriesWritten = false;  // its entries may be in the audit file
    std::vector<HeldFileLine> files;
};

// The batches of one record that have no commit or back line.
std::vector<OpenBatch> openBatchesOf(const std::string& text, long& highest)
{
    std::vector<OpenBatch> batches;
    std::map<long, std::size_t> at;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\n', from);
        // A line a crash cut short was never synced, so nothing was done after it.
        if (end == std::string::npos)
            break;
        const std::vector<std::string> f = fieldsOf(text.substr(from, end - from));
        from = end + 1;
        if (f.size() < 2)
            continue;
        const long batch = std::strtol(f[1].c_str(), nullptr, 10);
        if (f[0] == "hold") {
            highest = std::max(highest, batch);
            at[batch] = batches.size();
            batches.push_back({batch, false, {}});
        } else if (f[0] == "file" && (f.size() == 7 || f.size() == 8) && at.count(batch)) {
            batches[at[batch]].files.push_back({batch, f[2], f[3], f[4], f[5], f[6], f.size() == 8 ? f[7] : ""});
        } else if (f[0] == "void" && f.size() == 3 && at.count(batch)) {
            // The move of that line never happened.
            auto& files = batches[at[batch]].files;
            for (auto i = files.rbegin(); i != files.rend(); ++i) {
                if (i->held == f[2]) {
                    files.erase(std::next(i).base());
                    break;
                }
            }
        } else if (f[0] == "entries" && at.count(batch)) {
            batches[at[batch]].entriesWritten = true;
        } else if ((f[0] == "commit" || f[0] == "back") && at.count(batch)) {
            batches[at[batch]].number = 0;
        }
    }
    std::erase_if(batches, [](const OpenBatch& b) { return b.number == 0; });
    return batches;
}

} // namespace

std::string settledEntryText(bool endedBeforeCommit, const std::vector<std::string>& putBack)
{
    std::string entry = endedBeforeCommit ? kEndedBeforeCommitEntry : "";
    if (!putBack.empty()) {
        entry += std::string(entry.empty() ? "A batch of an earlier run was not saved" : "") + "; put back:";
        for (const std::string& f : putBack)
            entry += " " + f;
    }
    return entry;
}

SettledFiles settleOpenBatches(const std::filesystem::path& databaseFolder, const std::vector<std::filesystem::path>& backups,
                               const StillNamed& stillNamed)
{
    SettledFiles settled;
    for (const std::filesystem::path& backup : backups) {
        const std::filesystem::path recordPath = heldFolderOf(backup) / kHeldManifest;
        std::string why;
        db::FileDescriptor record = openHeldRecord(backup, O_RDWR | O_APPEND, why);
        if (!record.isOpen()) {
            if (!why.empty())
                settled.refused.push_back(recordPath.string() + ": " + why);
            continue;
        }
        // A live run holds its record locked: its open batch is its own to end.
        if (::flock(record.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                continue;
            throw FileError(recordPath.string() + ": " + db::systemMessage(errno));
        }
        const std::string text = wholeRecord(record.get());
        long highest = 0;
        std::vector<OpenBatch> open = openBatchesOf(text, highest);
        if (open.empty())
            continue;
        std::string lines;
        if (!text.empty() && text.back() != '\n')
            lines += "\n";
        const std::size_t inDoubtBefore = settled.batchesInDoubt;
        const std::size_t putBackBefore = settled.putBack.size();
        for (const OpenBatch& batch : open) {
            std::map<std::string, std::vector<std::string>> byPass;
            for (const HeldFileLine& f : batch.files)
                byPass[f.pass].push_back(f.source);
            std::set<std::string> named;
            for (const auto& [pass, sources] : byPass) {
                for (const std::string& s : stillNamed(pass, sources)) {
                    std::string key = pass;
                    key += '\t';
                    key += s;
                    named.insert(std::move(key));
                }
            }
            std::vector<const HeldFileLine*> stayed;
            for (const HeldFileLine& f : batch.files) {
                if (!named.count(f.pass + "\t" + f.source)) {
                    stayed.push_back(&f);
                    continue;
                }
                // A held path on another file system starts in the source folder, which is followed.
                const bool heldInSource = !f.held.starts_with(heldFolderOf(backup.filename()).string() + "/");
                try {
                    const Parent from = parentOf(databaseFolder, f.held, heldInSource);
                    struct stat there {};
                    // Nothing there: put back before the record could say so, or never moved. Another
                    // file there: an earlier batch's, at a place this line named before its rename.
                    if (::fstatat(from.folder.get(), from.leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0
                        || !S_ISREG(there.st_mode)
                        || (!f.identity.empty() && identityText(there.st_dev, there.st_ino) != f.identity))
                        continue;
                    const Parent to = parentOf(databaseFolder, f.source, true);
                    if (!renameNoReplace(from.folder.get(), from.leaf.c_str(), to.folder.get(), to.leaf.c_str()))
                        fail(errno);
                    if (::fsync(to.folder.get()) != 0 || ::fsync(from.folder.get()) != 0)
                        fail(errno);
                } catch (const FileError& e) {
                    const std::string why = std::string(e.what()) == db::systemMessage(EEXIST) ? "its place is taken"
                                                                                               : e.what();
                    settled.notBack.push_back(f.source + " stays at " + f.held + ": " + why);
                    stayed.push_back(&f);
                    continue;
                }
                settled.putBack.push_back(f.source);
            }
            // Files whose rows are gone stay the backup's: listed again in a batch of their own
            // when the others of theirs went back.
            // Whether the batch was saved shows only where a file stays because its row is gone.
            if (batch.entriesWritten && (batch.files.empty() || stayed.size() != batch.files.size()))
                ++settled.batchesInDoubt;
            if (stayed.size() == batch.files.size()) {
                lines += "commit\t" + std::to_string(batch.number) + "\n";
                continue;
            }
            lines += "back\t" + std::to_string(batch.number) + "\n";
            if (stayed.empty())
                continue;
            const long again = ++highest;
            lines += "hold\t" + std::to_string(again) + "\n";
            for (const HeldFileLine* f : stayed)
                lines += "file\t" + std::to_string(again) + "\t" + f->pass + "\t" + f->table + "\t" + f->key + "\t"
                         + f->source + "\t" + f->held + (f->identity.empty() ? "" : "\t" + f->identity) + "\n";
            lines += "commit\t" + std::to_string(again) + "\n";
        }
        // Kept with the settlement, so that no closing of the window before the next run loses it.
        const std::string warning = settledEntryText(
            settled.batchesInDoubt > inDoubtBefore,
            std::vector<std::string>(settled.putBack.begin() + static_cast<std::ptrdiff_t>(putBackBefore), settled.putBack.end()));
        if (!warning.empty())
            lines += "warn\t" + warning + "\n";
        if (::write(record.get(), lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())
            || ::fdatasync(record.get()) != 0)
            throw FileError(recordPath.string() + ": " + db::systemMessage(errno ? errno : ENOSPC));
    }
    return settled;
}

} // namespace run
