#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace nimbrel {

InstanceLock InstanceLock::acquire(std::filesystem::path const& path)
{
    // O_CLOEXEC: a child process (a helper service, xdg-open) must never inherit the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return { -1, Outcome::failed, std::strerror(errno) };
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return { -1, Outcome::busy, "" };
        }
        return { -1, Outcome::failed, std::strerror(error) };
    }
    return { fd, Outcome::held, "" };
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_outcome(other.m_outcome)
    , m_failure(other.m_failure)
{
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
        m_outcome = other.m_outcome;
        m_failure = other.m_failure;
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

}
