// Failures at each step of the audit file's opening, with the reason a refused open gives for each.
#pragma once

#include "run/audit_file.h"

#include <cerrno>
#include <string>
#include <vector>

namespace testing_support {

struct AuditOpenFault {
    run::AuditOpenStep step;
    int error;
    std::string reason;
};

// The system's own message, except where the lock is held by another run.
inline const std::vector<AuditOpenFault>& auditOpenFaults()
{
    static const std::vector<AuditOpenFault> faults = {
        {run::AuditOpenStep::Open, EACCES, "Permission denied"},
        {run::AuditOpenStep::Open, ENOSPC, "No space left on device"},
        {run::AuditOpenStep::Lock, ENOLCK, "No locks available"},
        {run::AuditOpenStep::Lock, EWOULDBLOCK, "another run is using it"},
        {run::AuditOpenStep::Truncate, EIO, "Input/output error"},
    };
    return faults;
}

} // namespace testing_support
