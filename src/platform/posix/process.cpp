#include "os/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel::os {

void restrict_new_files_to_owner()
{
    ::umask(077);
}

Result<std::filesystem::path> current_executable()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return Error::io("/proc/self/exe: " + ec.message());
    }
    return path;
}

std::uint64_t process_id()
{
    return static_cast<std::uint64_t>(::getpid());
}

bool standard_streams_open()
{
    return ::fcntl(1, F_GETFD) != -1 && ::fcntl(2, F_GETFD) != -1;
}

}
