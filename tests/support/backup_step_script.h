// A backup's own file steps as a test scripts them: given to a backup through OpenOptions::backupFaults.
#pragma once

#include "db/backup.h"

#include <functional>
#include <utility>

namespace testing_support {

class BackupStepScript : public db::BackupStepFaults {
public:
    int before(db::BackupStep step) override { return onStep ? onStep(step) : 0; }

    // Runs `action` the k-th time (from 1) a backup comes to `step`; the errno it gives fails the step.
    void at(db::BackupStep step, int k, std::function<int()> action)
    {
        onStep = [step, k, action = std::move(action), n = 0](db::BackupStep s) mutable {
            return s == step && ++n == k ? action() : 0;
        };
    }

    // Before each step; an errno it gives fails the step. Nothing: every step runs.
    std::function<int(db::BackupStep)> onStep;
};

} // namespace testing_support
