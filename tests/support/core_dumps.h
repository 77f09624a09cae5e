// What other processes see of a running program's memory: its core size limit, and whether they may read it.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

// The process's core file size limit as /proc/<pid>/limits shows it, soft then hard: "0 0",
// "unlimited unlimited". Throws std::runtime_error when the line is not there.
std::string coreSizeLimit(pid_t pid);

// Whether another process of the process's own user may open what the kernel keeps of its memory
// for a debugger (/proc/<pid>/environ): the kernel refuses it exactly when the process is not
// dumpable. The process must not run as root, whose processes may open anything.
bool memoryOpenToItsUser(pid_t pid);

} // namespace testing_support
