#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace nimbrel {

// The grants of one app as the calls queued on its file worker see them: a grant revoked since the
// worker began fails a queued call into it, as a call arriving after the revocation would, instead
// of writing where the user no longer allows. Fails closed: while the last look at the store
// failed, no grant holds.
class GrantWatch {
public:
    // Main thread: after a look at the app's grants (their ids), or `std::nullopt` when the look
    // failed. Grants known before and missing now are revoked for good.
    void update(std::optional<std::set<std::string, std::less<>>> current);

    // Any thread (the worker, as a job starts).
    bool holds(std::string_view grant_id) const;

    // Main thread: whether the last look failed (worth another look).
    bool unknown() const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string, std::less<>> m_known;
    std::set<std::string, std::less<>> m_revoked;
    bool m_unknown { false };
};

}
