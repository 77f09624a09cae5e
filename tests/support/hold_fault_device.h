// The file remover's fault device: fails the move of a chosen file, and tells a test each step of holding one.
#pragma once

#include "run/file_remover.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

namespace testing_support {

class HoldFaultDevice final : public run::HoldFaults {
public:
    // Moving this very file, however a name leads to it, fails with `code` at `at`, as for a file
    // that is there but cannot go; whoever runs the test, root included. The file must be there
    // when the fault is set.
    void failRemovalOf(const std::filesystem::path& file, std::error_code code, run::HoldMove at = run::HoldMove::Found)
    {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0)
            throw run::FileError(std::error_code(errno, std::system_category()).message());
        faults_.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), at, code.value()});
    }

    int atMove(run::HoldMove move, std::uint64_t device, std::uint64_t inode) override
    {
        for (const Fault& f : faults_) {
            if (f.at == move && f.device == device && f.inode == inode)
                return f.error;
        }
        return 0;
    }
    void atStep(run::HoldStep step) override
    {
        if (atHoldStep)
            atHoldStep(step);
    }

    // After each step of holding a file: a test can end the process there as a kill from outside would.
    std::function<void(run::HoldStep)> atHoldStep;

private:
    struct Fault {
        std::uint64_t device;
        std::uint64_t inode;
        run::HoldMove at;
        int error;
    };
    std::vector<Fault> faults_;
};

} // namespace testing_support
