#pragma once

#include "support/platform_cases.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>

namespace nimbrel::testing_support {

#ifndef _WIN32

// A full disk is simulated with a file-size limit; each case that does so starts with this.
#define NIMBREL_SKIP_WITHOUT_FILE_SIZE_LIMIT() static_cast<void>(0)

// Lowers a soft resource limit for the scope (RLIMIT_FSIZE stands in for a full disk: writes
// past it fail with EFBIG instead of raising SIGXFSZ, which is ignored meanwhile).
class ResourceLimit {
public:
    ResourceLimit(int resource, rlim_t soft)
        : m_resource(resource)
    {
        ::getrlimit(resource, &m_old);
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lowered = m_old;
        lowered.rlim_cur = soft;
        ::setrlimit(resource, &lowered);
    }
    ~ResourceLimit() { restore(); }
    ResourceLimit(ResourceLimit const&) = delete;
    ResourceLimit& operator=(ResourceLimit const&) = delete;

    void restore()
    {
        if (m_active) {
            ::setrlimit(m_resource, &m_old);
            std::signal(SIGXFSZ, m_old_handler);
            m_active = false;
        }
    }

private:
    int m_resource;
    struct rlimit m_old { };
    void (*m_old_handler)(int) { nullptr };
    bool m_active { true };
};

#else

// Windows has no per-process file-size limit, so nothing stands in for a full disk there.
#define NIMBREL_SKIP_WITHOUT_FILE_SIZE_LIMIT()                                                                         \
    GTEST_SKIP() << "Windows has no file-size limit (RLIMIT_FSIZE) to simulate a full disk with"

#define RLIMIT_FSIZE 1
class ResourceLimit {
public:
    ResourceLimit(int, unsigned long long) { }
    void restore() { }
};

#endif

}
