// Fuzz target: whatever name a row stores, the walk removes only a regular file inside its folder,
// reached without a symlink, and nothing outside it; every such file is found.
#include "run/file_remover.h"
#include "run/stored_path.h"
#include "tests/fuzz/fuzz_check.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

using fuzzing::require;
using run::StoredOutcome;
namespace fs = std::filesystem;

namespace {

// A database folder with its document folder, a subfolder, files of every kind, and links that
// lead out of it or back into it.
struct Tree {
    fs::path root;
    fs::path folder;  // root/data/ScanDocs
    fs::path canonicalFolder;
    std::vector<fs::path> outsideFiles;

    Tree()
    {
        std::string templ = (fs::temp_directory_path() / "purgewell-fuzz-XXXXXX").string();
        require(::mkdtemp(templ.data()) != nullptr, "a temporary folder can be made");
        root = templ;
        folder = root / "data" / "ScanDocs";
        fs::create_directories(folder / "sub" / "deeper");
        fs::create_directories(folder / "dir.pdf");
        fs::create_directories(root / "data" / "Photos");
        for (const fs::path& f : {folder / "a.pdf", folder / "sub" / "b.pdf", folder / "sub" / "deeper" / "c.pdf"})
            touch(f);
        outsideFiles = {root / "decoy.txt", root / "a.pdf", root / "b.pdf", root / "data" / "comp.mdb",
                        root / "data" / "Photos" / "p.jpg"};
        for (const fs::path& f : outsideFiles)
            touch(f);
        fs::create_directory_symlink(root, folder / "out");
        fs::create_directory_symlink(folder / "sub", folder / "inside");
        fs::create_directory_symlink("../Photos", folder / "photos");
        fs::create_symlink(root / "decoy.txt", folder / "link.pdf");
        fs::create_symlink(folder / "loop", folder / "loop");
        require(::mkfifo((folder / "pipe.pdf").c_str(), 0600) == 0, "a FIFO can be made");
        canonicalFolder = fs::canonical(folder);
    }
    ~Tree()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    static void touch(const fs::path& p)
    {
        std::ofstream out(p);
        out << "fixture\n";
        require(static_cast<bool>(out), "a fixture file can be made");
    }

    bool outsideIntact() const
    {
        for (const fs::path& f : outsideFiles) {
            if (!fs::is_regular_file(fs::symlink_status(f)))
                return false;
        }
        return true;
    }
};

// The name as a path below the folder, by the file system library's own reading, when nothing in
// its text keeps it from being one: nothing otherwise.
std::optional<fs::path> lexicalPath(const std::string& stored, const fs::path& folder)
{
    if (stored.empty() || stored.find('\0') != std::string::npos)
        return std::nullopt;
    std::string name = stored;
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    const fs::path relative(name);
    if (relative.is_absolute() || relative.has_root_directory())
        return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return std::nullopt;
    for (const fs::path& step : relative) {
        if (step == "..")
            return std::nullopt;
    }
    const fs::path leaf = relative.filename();
    if (leaf.empty() || leaf == ".")
        return std::nullopt;
    return (folder / relative).lexically_normal();
}

// Whether every folder between the folder and the path's last step is a real folder, not a link:
// the canonical form of its parent is its parent as written.
bool reachedWithoutLinks(const fs::path& path)
{
    std::error_code ec;
    const fs::path parent = fs::canonical(path.parent_path(), ec);
    return !ec && parent == path.parent_path();
}

bool someStepIsALink(const fs::path& path, const fs::path& folder)
{
    fs::path at = folder;
    for (const fs::path& step : path.lexically_relative(folder).parent_path()) {
        at /= step;
        if (fs::is_symlink(fs::symlink_status(at)))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Tree tree;
    // One walker for every input, as one pass holds its folder for all its rows.
    static run::StoredFolder walker(tree.folder);
    static run::FileRemover remover;
    static const bool holding = [] {
        remover.holdIn(tree.root / "data", tree.root / "data" / "comp.mdb.001");
        return true;
    }();
    (void)holding;
    const std::string stored(reinterpret_cast<const char*>(data), size);

    run::StoredFile found;
    try {
        found = walker.classify(stored);
    } catch (const run::FileError&) {
        return 0;  // a clear error is a result too
    }

    const std::optional<fs::path> path = lexicalPath(stored, tree.canonicalFolder);
    require(found.outcome != StoredOutcome::NotAName || stored.empty() || stored.find('\0') != std::string::npos,
            "only an empty name or one with a NUL is no name");
    if (!path) {
        require(found.outcome != StoredOutcome::Removable, "a name refused by its text is never acted on");
        return 0;
    }
    std::error_code ec;
    const fs::file_status leaf = fs::symlink_status(*path, ec);
    const bool regularInside = reachedWithoutLinks(*path) && fs::is_regular_file(leaf);
    require((found.outcome == StoredOutcome::Removable) == regularInside,
            "a name is acted on exactly when it names a regular file inside, reached without a link");
    if (found.outcome == StoredOutcome::ThroughSymlink)
        require(someStepIsALink(*path, tree.canonicalFolder), "a refused link is a link");
    if (found.outcome != StoredOutcome::Removable)
        return 0;

    require(found.size == fs::file_size(*path), "the size is the file's");
    try {
        require(remover.remove(walker, "ScanDocs/", stored, {"Docindx", "Docindx", "1"}).outcome
                    == StoredOutcome::Removable,
                "a removable file is removed");
        remover.renameHeld();
        remover.committed();
    } catch (const run::FileError&) {
        return 0;
    }
    require(!fs::exists(fs::symlink_status(*path)), "the file named is the file removed");
    require(tree.outsideIntact(), "no file outside the folder is removed");
    Tree::touch(*path);
    return 0;
}
