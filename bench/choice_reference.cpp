// cp, fsync and the quick check, straight against the system and the engine's C API.
#include "bench/choice_reference.h"

#include "db/file_descriptor.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace bench {

namespace {

// Builds its text from errno, so it has to be called straight after the failing call, before
// anything else can overwrite errno.
[[noreturn]] void systemFailure(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::error_code(errno, std::system_category()).message());
}

// Used only as the deleter of the owner in copyAndCheck; sqlite3_close_v2 also releases a handle
// whose opening failed.
struct Closer {
    void operator()(sqlite3* d) const noexcept { sqlite3_close_v2(d); }
};

} // namespace

CheckedCopy copyAndCheck(const std::filesystem::path& source, const std::filesystem::path& copy,
                         const std::string& password)
{
    CheckedCopy result;
    {
        const db::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.isOpen())
            systemFailure("open");
        struct stat st {};
        if (::fstat(in.get(), &st) != 0)
            systemFailure("fstat");
        // O_EXCL makes an existing `copy` an error, so a file already there is never overwritten.
        const db::FileDescriptor out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!out.isOpen())
            systemFailure("create");
        // copy_file_range may move fewer bytes than asked. With null offsets both files advance
        // their own positions, so the loop only has to ask for the remainder: of 10 bytes, a first
        // call that moves 4 is followed by one asking for 6.
        while (result.bytes < st.st_size) {
            const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr,
                                                static_cast<std::size_t>(st.st_size - result.bytes), 0);
            if (n < 0)
                systemFailure("copy_file_range");
            // Zero means the source ended before the size fstat gave; without the break the loop
            // would never finish.
            if (n == 0)
                break;
            result.bytes += n;
        }
        if (::fsync(out.get()) != 0)
            systemFailure("fsync");
        // Syncing the file does not make its name in the folder durable, so the folder is synced
        // too. `copy` needs a folder part, since the parent_path() of a bare file name is empty
        // and cannot be opened.
        const db::FileDescriptor folder(::open(copy.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.isOpen() || ::fsync(folder.get()) != 0)
            systemFailure("fsync of the folder");
    }

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Owned before rc is looked at, because a failed open usually still hands back a handle that
    // must be closed.
    const std::unique_ptr<sqlite3, Closer> db(raw);
    if (rc != SQLITE_OK)
        throw std::runtime_error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    // The key has to be set before the first statement that reads the file.
    if (sqlite3_key(raw, password.data(), static_cast<int>(password.size())) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(raw));
    sqlite3_stmt* rawCheck = nullptr;
    if (sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &rawCheck, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(raw));
    // Declared after `db`, so the statement is finalized before its connection is closed.
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> check(rawCheck, &sqlite3_finalize);
    int step;
    // A damaged copy is not an exception here: each row the check gives is joined into
    // result.check, so rows "a" and "b" become "a; b". Only a step that ends in something other
    // than SQLITE_DONE throws.
    while ((step = sqlite3_step(rawCheck)) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(rawCheck, 0);
        if (!result.check.empty())
            result.check += "; ";
        result.check += text ? reinterpret_cast<const char*>(text) : "";
    }
    if (step != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(raw));
    return result;
}

} // namespace bench
