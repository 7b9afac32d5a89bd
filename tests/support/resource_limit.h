#pragma once

#include <sys/resource.h>

#include <csignal>

namespace nimbrel::testing_support {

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

}
