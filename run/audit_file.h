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

// Entry: text, date-time, CR LF, and an empty line (another CR LF). Ordinary entries have no
// separator; the two-text entry pads its first text with spaces to the next 14-character zone.
class AuditFile {
public:
    AuditFile(const Clock& clock, const QLocale& locale);
    ~AuditFile();
    AuditFile(const AuditFile&) = delete;
    AuditFile& operator=(const AuditFile&) = delete;

    // Truncates an existing file. False, with the reason kept, when it cannot be opened.
    bool open(const std::filesystem::path& path);
    bool isOpen() const noexcept { return file_ != nullptr; }

    // Both throw AuditError with the file system's message when the entry cannot be written.
    void write(std::string_view text);
    void writeZoned(std::string_view first, std::string_view second);

    // Closes as far as possible; a failure is kept, not thrown.
    void close() noexcept;

    // The first failure since open, if any: the file is then incomplete.
    const std::optional<std::string>& firstFailure() const noexcept { return firstFailure_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Fault device for tests: the k-th entry written after the next open (from 1) fails as on
    // a full disk; 0 turns it off.
    void failEntryNumber(int k) noexcept { failEntry_ = k; }

private:
    void writeEntry(std::string text);
    [[noreturn]] void fail(const std::string& message);

    struct Closer {
        // Only the destructor's close gets here, with no one to tell; close() reports its failure.
        void operator()(std::FILE* f) const noexcept
        {
            (void)std::fclose(f);  // NOLINT(cppcoreguidelines-owning-memory): this deleter is the owner
        }
    };
    const Clock& clock_;
    QLocale locale_;
    std::unique_ptr<std::FILE, Closer> file_;
    std::filesystem::path path_;
    std::optional<std::string> firstFailure_;
    int failEntry_ = 0;
    int entriesSinceOpen_ = 0;
};

inline constexpr std::size_t kZoneWidth = 14;

// Spaces that take a text to the start of the next zone; a text ending on a boundary moves a whole zone.
std::string padToNextZone(std::string_view text);

} // namespace run
