#pragma once

#include <filesystem>
#include <string>

namespace nimbrel {

// The single-instance lock: an exclusive lock on a file, held until released or the process ends
// (the operating system releases it on exit).
class InstanceLock {
public:
    enum class Outcome { held, busy, failed };

    // Opens (creating, not truncating) `path` and tries to lock it exclusively without waiting.
    // A link, anything but a regular file, or a file another user owns is refused (`failed`):
    // whoever planted it could otherwise hold the lock or point it elsewhere.
    static InstanceLock acquire(std::filesystem::path const& path);

    InstanceLock(InstanceLock&&) noexcept;
    InstanceLock& operator=(InstanceLock&&) noexcept;
    InstanceLock(InstanceLock const&) = delete;
    InstanceLock& operator=(InstanceLock const&) = delete;
    ~InstanceLock();

    // Lets the lock go before the process ends (a quitting shell that still has work to finish).
    void release();

    Outcome outcome() const { return m_outcome; }
    bool held() const { return m_outcome == Outcome::held; }
    // When the outcome is `failed`: the lock file's path and why ("<path>: Is a directory").
    std::string const& failure() const { return m_failure; }

private:
    InstanceLock(int fd, Outcome outcome, std::string failure)
        : m_fd(fd)
        , m_outcome(outcome)
        , m_failure(std::move(failure))
    {
    }

    int m_fd { -1 };
    Outcome m_outcome { Outcome::failed };
    std::string m_failure;
};

}
