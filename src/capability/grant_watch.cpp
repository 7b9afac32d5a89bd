/*
 * Compares each new set of grant ids with the last one under a mutex and remembers the ids that
 * vanished.
 */
#include "capability/grant_watch.h"

namespace nimbrel {

void GrantWatch::update(std::optional<std::set<std::string, std::less<>>> current)
{
    std::lock_guard lock(m_mutex);
    if (!current) {
        // `m_known` is kept, so the next good look still finds what vanished meanwhile.
        m_unknown = true;
        return;
    }
    m_unknown = false;
    for (auto const& id : m_known) {
        if (!current->contains(id)) {
            m_revoked.insert(id);
        }
    }
    m_known = std::move(*current);
}

bool GrantWatch::holds(std::string_view grant_id) const
{
    std::lock_guard lock(m_mutex);
    return !m_unknown && !m_revoked.contains(grant_id);
}

bool GrantWatch::unknown() const
{
    std::lock_guard lock(m_mutex);
    return m_unknown;
}

}
