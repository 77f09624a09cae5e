// The audit file Import.Aud: one entry per event, each flushed as it is written.
#pragma once

#include "run/clock.h"

#include <QLocale>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace run {

class AuditError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The steps of opening the file, in order; a fault device can fail any one of them.
enum class AuditOpenStep { Open, Lock, Truncate };

// What a fault device (a test's) is asked at each step the file takes; the file itself counts
// nothing. Each answer is the error the step then fails with, as the system would report it, or
// 0 to let it go on. Every open is asked first of all about its Open step.
class AuditFaults {
public:
    virtual ~AuditFaults() = default;
    virtual int atOpenStep(AuditOpenStep step) = 0;
    virtual int atEntry() = 0;
    virtual int atSync() = 0;
    // After each sync that put the entries on the disk: a test can end the process there as a
    // kill from outside would.
    virtual void synced() {}
};

// Entry: text, date-time, CR LF, and an empty line (another CR LF). Ordinary entries have no
// separator; the two-text entry pads its first text with spaces to the next 14-character zone.
class AuditFile {
public:
    AuditFile(const Clock& clock, const QLocale& locale);
    ~AuditFile();
    AuditFile(const AuditFile&) = delete;
    AuditFile& operator=(const AuditFile&) = delete;

    // Only ever a regular file with one name: never through a symbolic link, never waiting on a
    // pipe, and never one another run holds (it stays locked until close). An existing file is
    // truncated once all of that holds. False, with the reason kept, when it cannot be opened;
    // the file is then neither truncated nor written.
    bool open(const std::filesystem::path& path);
    bool isOpen() const noexcept { return file_ != nullptr; }

    // Both throw AuditError with the file system's message when the entry cannot be written.
    void write(std::string_view text);
    void writeZoned(std::string_view first, std::string_view second);

    // Puts every entry written so far on the disk, so that it outlives a power cut; throws
    // AuditError with the file system's message when it cannot.
    void sync();

    // Where the next entry starts: the end of the last whole entry.
    long long mark() const noexcept { return end_ + static_cast<long long>(held_.size()); }
    // Takes every entry after `mark` off the file (or off the entries held), so that it holds
    // only what a saved batch did. A failure is kept, not thrown.
    void cutBack(long long mark) noexcept;

    // A batch's entries reach the file together, just before its commit: a run killed inside the
    // batch leaves none of them. From holdEntries, entries are kept until releaseEntries writes
    // them (throwing AuditError as write does, the file then back at its last whole entry) or
    // dropEntries forgets them.
    void holdEntries() noexcept { holding_ = true; }
    void releaseEntries();
    // The entries held so far, as they will reach the file: for a test's fault at a chosen entry.
    const std::string& entriesHeld() const noexcept { return held_; }
    void dropEntries() noexcept
    {
        holding_ = false;
        held_.clear();
    }

    // Closes as far as possible; a failure is kept, not thrown.
    void close() noexcept;

    // The first failure since open, if any: the file is then incomplete.
    const std::optional<std::string>& firstFailure() const noexcept { return firstFailure_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Where a fault device stands in the file's way; none: only the system's own failures.
    void setFaults(AuditFaults* faults) noexcept { faults_ = faults; }

private:
    void writeEntry(std::string text);
    void writeBytes(const std::string& bytes);
    void cutFileTo(long long mark) noexcept;
    [[noreturn]] void fail(const std::string& message);

    struct Closer {
        // Only the destructor's close gets here, with no one to tell; close() reports its failure.
        void operator()(std::FILE* f) const noexcept
        {
            (void)std::fclose(f);  // NOLINT(cppcoreguidelines-owning-memory): this deleter is the owner
        }
    };
    const Clock& clock_;
    GeneralDateText dateText_;
    std::unique_ptr<std::FILE, Closer> file_;
    std::filesystem::path path_;
    std::optional<std::string> firstFailure_;
    long long end_ = 0;  // the end of the last whole entry
    bool holding_ = false;
    std::string held_;
    AuditFaults* faults_ = nullptr;
};

inline constexpr std::size_t kZoneWidth = 14;

// Spaces that take a text to the start of the next zone; a text ending on a boundary moves a whole zone.
std::string padToNextZone(std::string_view text);

} // namespace run
