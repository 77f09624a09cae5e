// The audit file writer.
#include "run/audit_file.h"

#include <QString>
#include <QStringEncoder>

#include <cerrno>
#include <system_error>

namespace run {

namespace {

std::size_t codePoints(std::string_view utf8)
{
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// UTF-8 where the platform has no ANSI code page; the code page where it has one.
std::string toFileEncoding(std::string text)
{
#ifdef _WIN32
    QStringEncoder encoder(QStringConverter::System);
    const QByteArray bytes = encoder(QString::fromStdString(text));
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
#else
    return text;
#endif
}

std::string errnoMessage(int err) { return std::error_code(err, std::generic_category()).message(); }

} // namespace

std::string padToNextZone(std::string_view text)
{
    const std::size_t used = codePoints(text) % kZoneWidth;
    return std::string(kZoneWidth - used, ' ');
}

AuditFile::AuditFile(const Clock& clock, const QLocale& locale) : clock_(clock), locale_(locale) {}

AuditFile::~AuditFile() = default;

bool AuditFile::open(const std::filesystem::path& path)
{
    close();
    path_ = path;
    firstFailure_.reset();
    entriesSinceOpen_ = 0;
    errno = 0;
    file_.reset(std::fopen(path.c_str(), "wb"));  // NOLINT(cppcoreguidelines-owning-memory): file_ owns it
    // Unbuffered: a failed entry must not linger in a buffer and reach the file later.
    if (!file_ || std::setvbuf(file_.get(), nullptr, _IONBF, 0) != 0) {
        firstFailure_ = errnoMessage(errno ? errno : EIO);
        file_.reset();
        return false;
    }
    return true;
}

void AuditFile::fail(const std::string& message)
{
    if (!firstFailure_)
        firstFailure_ = message;
    throw AuditError(message);
}

void AuditFile::writeEntry(std::string text)
{
    if (!file_)
        fail("The audit file is not open.");
    text += generalDateText(clock_.now(), locale_);
    text += "\r\n\r\n";
    const std::string bytes = toFileEncoding(std::move(text));
    if (++entriesSinceOpen_ == failEntry_)
        fail(errnoMessage(ENOSPC));
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) == bytes.size();
    // Flushed at once, so whatever happens later every earlier entry is in the file.
    if (!written || std::fflush(file_.get()) != 0) {
        const int err = errno ? errno : EIO;
        std::clearerr(file_.get());
        fail(errnoMessage(err));
    }
}

void AuditFile::write(std::string_view text) { writeEntry(std::string(text)); }

void AuditFile::writeZoned(std::string_view first, std::string_view second)
{
    std::string text(first);
    text += padToNextZone(first);
    text += second;
    writeEntry(std::move(text));
}

void AuditFile::close() noexcept
{
    if (!file_)
        return;
    errno = 0;
    const int rc = std::fclose(file_.release());
    if (rc != 0 && !firstFailure_)
        firstFailure_ = errnoMessage(errno ? errno : EIO);
}

} // namespace run
