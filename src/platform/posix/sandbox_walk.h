#pragma once

#include "capability/sandbox_dir.h"

#include <sys/types.h>

#include <string_view>

namespace nimbrel::sandbox_detail {

// The walk for kernels without openat2, exposed so that tests can run it on any kernel: opens
// `rel` below the directory `base` with open(2) `flags`, refusing a link at every component.
SysResult<os::File> open_by_components(int base, std::string_view rel, int flags, mode_t mode);

}
