/*
 * Sets process-wide file permissions and signal handling, and reports the process's executable, id
 * and standard streams.
 */
#include "os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel::os {

void restrict_new_files_to_owner()
{
    ::umask(077);
}

namespace {

extern "C" void on_file_size_signal(int)
{
}

}

// SIGXFSZ ends a process by default. With a handler that does nothing, the write past the limit
// fails with EFBIG and its caller can handle it.
void fail_writes_past_file_size_limit()
{
    struct sigaction action { };
    action.sa_handler = on_file_size_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXFSZ, &action, nullptr);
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
    // F_GETFD changes nothing and fails only on a closed descriptor.
    return ::fcntl(1, F_GETFD) != -1 && ::fcntl(2, F_GETFD) != -1;
}

}
