#pragma once

#include <filesystem>

namespace nimbrel {

// The single-instance lock: an exclusive lock on a file, held for the life of the process (the
// operating system releases it on exit).
class InstanceLock {
public:
    enum class Outcome { held, busy, failed };

    // Opens (creating, not truncating) `path` and tries to lock it exclusively without waiting.
    static InstanceLock acquire(std::filesystem::path const& path);

    InstanceLock(InstanceLock&&) noexcept;
    InstanceLock& operator=(InstanceLock&&) noexcept;
    InstanceLock(InstanceLock const&) = delete;
    InstanceLock& operator=(InstanceLock const&) = delete;
    ~InstanceLock();

    Outcome outcome() const { return m_outcome; }
    bool held() const { return m_outcome == Outcome::held; }
    // The system error text when the outcome is `failed`.
    char const* failure() const { return m_failure; }

private:
    InstanceLock(int fd, Outcome outcome, char const* failure)
        : m_fd(fd)
        , m_outcome(outcome)
        , m_failure(failure)
    {
    }

    int m_fd { -1 };
    Outcome m_outcome { Outcome::failed };
    char const* m_failure { "" };
};

}
