#pragma once

#include "util/error.h"

#include <cstdint>
#include <filesystem>

// What the core asks of its own process. The POSIX implementation is
// src/platform/posix/process.cpp.
namespace nimbrel::os {

// Files and directories created from now on by anything in the process (SQLite, the web
// engine, helpers) are readable by their owner only.
void restrict_new_files_to_owner();

// A write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG, which the writer reports,
// instead of ending the whole process with SIGXFSZ. The signal is caught by a handler that does
// nothing rather than ignored, so programs the process starts get the default action back.
void fail_writes_past_file_size_limit();

// The path of the running executable.
Result<std::filesystem::path> current_executable();

std::uint64_t process_id();

// Whether both standard output and standard error are open.
bool standard_streams_open();

}
