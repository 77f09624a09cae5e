// The audit file's fault device: fails the k-th entry or sync after an open, or a step of every open.
#pragma once

#include "run/audit_file.h"

#include <cerrno>
#include <functional>
#include <optional>

namespace testing_support {

class AuditFaultDevice final : public run::AuditFaults {
public:
    // The k-th entry written after the next open (from 1) fails as on a full disk; 0 turns it off.
    void failEntryNumber(int k) noexcept { failEntry_ = k; }
    // The k-th sync after the next open (from 1) fails as a disk that cannot write would; 0 turns it off.
    void failSyncNumber(int k) noexcept { failSync_ = k; }
    // Every later open fails at this step with this error, as the system would report it; none
    // turns it off.
    void failOpenStep(std::optional<run::AuditOpenStep> step, int error = EIO) noexcept
    {
        failStep_ = step;
        failStepError_ = error;
    }

    int atOpenStep(run::AuditOpenStep step) override
    {
        if (step == run::AuditOpenStep::Open) {
            entries_ = 0;
            syncs_ = 0;
        }
        return step == failStep_ ? failStepError_ : 0;
    }
    int atEntry() override { return ++entries_ == failEntry_ ? ENOSPC : 0; }
    int atSync() override { return ++syncs_ == failSync_ ? EIO : 0; }
    void synced() override
    {
        if (afterSync)
            afterSync();
    }

    // After each sync that put the entries on the disk.
    std::function<void()> afterSync;

private:
    int failEntry_ = 0;
    int entries_ = 0;
    int failSync_ = 0;
    int syncs_ = 0;
    std::optional<run::AuditOpenStep> failStep_;
    int failStepError_ = EIO;
};

} // namespace testing_support
