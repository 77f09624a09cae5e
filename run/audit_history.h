// Earlier runs' audit files, kept beside the new one under the numbers the backups take.
#pragma once

#include <filesystem>
#include <string>

namespace run {

// Before a run opens `auditPath` afresh: the file there now, the last run's, is given the lowest
// free number beside it (Import.Aud.001, Import.Aud.002, ...), as a database's backups are. A
// numbered name already taken is never replaced. Nothing there, or something that is not a
// regular file with one name, or a file another run holds (the audit file's own open then refuses
// it and says why): nothing is kept. Gives the name it was kept under, or empty. Throws AuditError
// with the whole message when it cannot be kept, so that the run stops before it changes anything.
std::string keepPreviousAudit(const std::filesystem::path& auditPath);

} // namespace run
