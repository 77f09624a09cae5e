// The old name of the one file descriptor owner, kept only until the bench includes db's.
#pragma once

#include "db/file_descriptor.h"

namespace run {

using FileDescriptor = db::FileDescriptor;

} // namespace run
