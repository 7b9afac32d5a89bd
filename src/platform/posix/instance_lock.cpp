/*
 * Takes an exclusive, non-blocking `flock` on a file and ties it to an object's lifetime.
 * `acquire` opens or creates the file, checks it through the open descriptor, then returns an
 * object that is held, busy or failed. Only a held one owns a descriptor; closing that drops the
 * lock, and the file stays on disk.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace nimbrel {

InstanceLock InstanceLock::acquire(std::filesystem::path const& path)
{
    auto failed = [&](std::string const& why) {
        return InstanceLock { -1, Outcome::failed, path.string() + ": " + why };
    };
    // O_CLOEXEC: a child process (a helper service, xdg-open) must never inherit the lock.
    // O_NOFOLLOW: a link planted under the lock's name is refused, not followed.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        // Saved at once, since building the message or closing the descriptor may change errno.
        int error = errno;
        if (error == ELOOP) {
            return failed("锁文件是符号链接");
        }
        return failed(std::strerror(error));
    }
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        int error = errno;
        ::close(fd);
        return failed(std::strerror(error));
    }
    // Checked on the descriptor, not the path, so the file examined is the very one that gets
    // locked.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return failed("锁文件不是普通文件");
    }
    if (info.st_uid != ::geteuid()) {
        ::close(fd);
        return failed("锁文件属于其他用户");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        // Another holder is an expected outcome, so it carries no failure text.
        if (error == EWOULDBLOCK) {
            return { -1, Outcome::busy, "" };
        }
        return failed(std::strerror(error));
    }
    return { fd, Outcome::held, "" };
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_outcome(other.m_outcome)
    , m_failure(std::move(other.m_failure))
{
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        // Leaves the source at -1, so its destructor cannot drop the lock that moved here.
        m_fd = std::exchange(other.m_fd, -1);
        m_outcome = other.m_outcome;
        m_failure = std::move(other.m_failure);
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    release();
}

void InstanceLock::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

}
