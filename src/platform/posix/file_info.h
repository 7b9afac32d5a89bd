#pragma once

#include "os/file.h"

#include <sys/stat.h>

// Shared by the POSIX implementations of os::File and the sandboxed directory.
namespace nimbrel::os {

FileInfo file_info_of(struct stat const&);

// The open(2) flags for `how` (O_CLOEXEC included).
int open_flags(FileOpen how);

}
