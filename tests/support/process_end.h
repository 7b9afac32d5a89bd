#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace nimbrel::testing_support {

// Whether the process exists (a zombie not yet reaped counts).
inline bool alive(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

// Waits for the kernel's notice that the process ended (its pidfd becomes readable), up to
// `limit`. Works for processes that are not this one's children too.
inline bool ends(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    int const fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return errno == ESRCH;
    }
    pollfd watch { fd, POLLIN, 0 };
    int ready = 0;
    do {
        ready = ::poll(&watch, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    return ready == 1;
}

}
