// The audit file writer.
#include "run/audit_file.h"
#include "db/file_descriptor.h"
#include "db/system_error.h"

#include <QString>
#include <QStringEncoder>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The message of the call that just failed; one that set no error still gets one.
std::string lastErrorMessage() { return db::systemMessage(errno ? errno : EIO); }

// One step of the open: the call itself, or the failure the fault device asks for in its place.
template <class Call>
int openStep(AuditFaults* faults, AuditOpenStep step, Call call)
{
    if (const int error = faults ? faults->atOpenStep(step) : 0) {
        errno = error;
        return -1;
    }
    errno = 0;
    return call();
}

// Why the name could not be opened: plainly where the system's own message would mislead.
std::string openRefusal(const std::filesystem::path& path, int err)
{
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (err == ELOOP && exists && S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    // A pipe with no reader, or a socket.
    if (err == ENXIO && exists && !S_ISREG(st.st_mode))
        return "it is not a regular file";
    return db::systemMessage(err ? err : EIO);
}

} // namespace

std::string padToNextZone(std::string_view text)
{
    const std::size_t used = codePoints(text) % kZoneWidth;
    return std::string(kZoneWidth - used, ' ');
}

AuditFile::AuditFile(const Clock& clock, const QLocale& locale) : clock_(clock), dateText_(locale) {}

AuditFile::~AuditFile() = default;

bool AuditFile::open(const std::filesystem::path& path)
{
    close();
    path_ = path;
    firstFailure_.reset();
    const auto refuse = [this](std::string reason) {
        firstFailure_ = std::move(reason);
        return false;
    };

    // Not following a link keeps a name planted beside the database (a link to the database
    // itself, or anywhere else) from being emptied; not blocking keeps a pipe from freezing the run.
    // 0666 less the umask, as any text file the administrator's tools make.
    const int fd = openStep(faults_, AuditOpenStep::Open, [&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    });
    if (fd < 0)
        return refuse(openRefusal(path, errno));
    db::FileDescriptor opened(fd);
    std::unique_ptr<std::FILE, Closer> file(::fdopen(fd, "wb"));  // NOLINT(cppcoreguidelines-owning-memory): file owns it
    if (!file)
        return refuse(lastErrorMessage());
    (void)opened.release();

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return refuse(lastErrorMessage());
    if (!S_ISREG(st.st_mode))
        return refuse("it is not a regular file");
    // Another name for the same file (the database, say) would be emptied with it.
    if (st.st_nlink > 1)
        return refuse("it has more than one hard link");

    // The lock belongs to this open file, so it shuts out another run in this process too.
    if (openStep(faults_, AuditOpenStep::Lock, [&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0)
        return refuse(errno == EWOULDBLOCK ? "another run is using it" : lastErrorMessage());

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refuse(lastErrorMessage());
    // Unbuffered: a failed entry must not linger in a buffer and reach the file later.
    errno = 0;
    if (std::setvbuf(file.get(), nullptr, _IONBF, 0) != 0)
        return refuse(lastErrorMessage());

    // Last, once nothing can refuse the file any more.
    if (openStep(faults_, AuditOpenStep::Truncate, [&] { return ::ftruncate(fd, 0); }) != 0)
        return refuse(lastErrorMessage());
    file_ = std::move(file);
    end_ = 0;
    dropEntries();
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
    text += dateText_.of(clock_.now());
    text += "\r\n\r\n";
    const std::string bytes = toFileEncoding(std::move(text));
    if (const int error = faults_ ? faults_->atEntry() : 0)
        fail(db::systemMessage(error));
    if (holding_) {
        held_ += bytes;
        return;
    }
    writeBytes(bytes);
}

void AuditFile::releaseEntries()
{
    holding_ = false;
    if (held_.empty())
        return;
    if (!file_)
        fail("The audit file is not open.");
    const std::string bytes = std::move(held_);
    held_.clear();
    writeBytes(bytes);
}

void AuditFile::writeBytes(const std::string& bytes)
{
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) == bytes.size();
    // Flushed at once, so whatever happens later every earlier entry is in the file.
    if (!written || std::fflush(file_.get()) != 0) {
        const int err = errno ? errno : EIO;
        std::clearerr(file_.get());
        // A cut entry would run into the next one: the file goes back to its last whole entry.
        cutFileTo(end_);
        fail(db::systemMessage(err));
    }
    end_ += static_cast<long long>(bytes.size());
}

void AuditFile::cutBack(long long mark) noexcept
{
    if (mark >= end_) {
        held_.resize(std::min(held_.size(), static_cast<std::size_t>(mark - end_)));
        return;
    }
    held_.clear();
    cutFileTo(mark);
}

void AuditFile::cutFileTo(long long mark) noexcept
{
    if (!file_)
        return;
    const int fd = ::fileno(file_.get());
    if (::ftruncate(fd, static_cast<off_t>(mark)) != 0 || std::fseek(file_.get(), static_cast<long>(mark), SEEK_SET) != 0) {
        if (!firstFailure_)
            firstFailure_ = lastErrorMessage();
        return;
    }
    end_ = mark;
}

void AuditFile::sync()
{
    if (!file_)
        fail("The audit file is not open.");
    if (const int error = faults_ ? faults_->atSync() : 0)
        fail(db::systemMessage(error));
    if (::fdatasync(::fileno(file_.get())) != 0)
        fail(lastErrorMessage());
    if (faults_)
        faults_->synced();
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
        firstFailure_ = lastErrorMessage();
}

} // namespace run
