// Fuzz target: whatever name a row stores, the path rule never lets a path outside its folder through.
#include "run/file_remover.h"
#include "run/stored_path.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

using fuzzing::require;
namespace fs = std::filesystem;

namespace {

// A database folder with its document folder, a subfolder, files, and links that lead out of it.
struct Tree {
    fs::path root;
    fs::path folder;  // root/data/ScanDocs
    std::string canonicalFolder;

    Tree()
    {
        std::string templ = (fs::temp_directory_path() / "purgewell-fuzz-XXXXXX").string();
        require(::mkdtemp(templ.data()) != nullptr, "a temporary folder can be made");
        root = templ;
        folder = root / "data" / "ScanDocs";
        fs::create_directories(folder / "sub");
        fs::create_directories(root / "data" / "Photos");
        for (const fs::path& f : {folder / "a.pdf", folder / "sub" / "b.pdf", root / "decoy.txt",
                                  root / "data" / "comp.mdb", root / "data" / "Photos" / "p.jpg"})
            touch(f);
        fs::create_directory_symlink(root, folder / "out");
        fs::create_directory_symlink(folder / "sub", folder / "inside");
        fs::create_symlink(root / "decoy.txt", folder / "link.pdf");
        fs::create_symlink(folder / "loop", folder / "loop");
        canonicalFolder = fs::canonical(folder).string();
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
};

// Independent of the rule: the canonical folder of the path is the folder or below it, by text.
bool insideByText(const fs::path& p, const std::string& folder)
{
    std::error_code ec;
    const std::string parent = fs::weakly_canonical(p.parent_path(), ec).string();
    if (ec)
        return false;
    return parent == folder || parent.rfind(folder + "/", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Tree tree;
    const std::string stored(reinterpret_cast<const char*>(data), size);

    std::optional<fs::path> path;
    try {
        path = run::resolveStoredName(tree.folder, stored);
    } catch (const run::FileError&) {
        return 0;  // a clear error is a result too
    }
    if (!path)
        return 0;

    require(!stored.empty(), "an empty name is never acted on");
    require(stored[0] != '/' && stored[0] != '\\', "an absolute name is never acted on");
    const bool driveLetter = stored.size() >= 2 && stored[1] == ':'
                             && ((stored[0] >= 'A' && stored[0] <= 'Z') || (stored[0] >= 'a' && stored[0] <= 'z'));
    require(!driveLetter, "a drive-letter name is never acted on");
    require(stored.find('\0') == std::string::npos, "a name with a NUL is never acted on");
    require(insideByText(*path, tree.canonicalFolder), "the path lies inside its folder");
    const std::string leaf = path->filename().string();
    require(!leaf.empty() && leaf != "." && leaf != "..", "the path names an entry, not a folder step");
    for (const auto& step : *path)
        require(step != "..", "no parent step is left in the path");
    return 0;
}
