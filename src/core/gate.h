#pragma once

#include "audit/audit_log.h"
#include "db/store.h"
#include "util/error.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// The permission gate for one call of a capability that is in the capability table: passes when
// the capability needs no permission or the store holds the grant (read on every call, so a grant
// or revocation counts from the next call). A missing grant is audited as "bridge.deny" and
// answered EPERM "缺少权限: " + permission; a store failure is EIO with its text.
Result<void> permission_gate(Store&, AuditLog&, std::string_view app_id, std::string_view capability);

// The granted permissions of a running app, shared with its web view's permission callback (which
// may run on another thread): readers share the lock, a refresh replaces the set under the writer.
class GrantSnapshot {
public:
    explicit GrantSnapshot(std::vector<std::string> granted = {})
        : m_granted(std::move(granted))
    {
    }

    bool holds(std::string_view permission) const
    {
        std::shared_lock lock(m_mutex);
        for (auto const& p : m_granted) {
            if (p == permission) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> granted() const
    {
        std::shared_lock lock(m_mutex);
        return m_granted;
    }

    void replace(std::vector<std::string> granted)
    {
        std::unique_lock lock(m_mutex);
        m_granted = std::move(granted);
    }

private:
    mutable std::shared_mutex m_mutex;
    std::vector<std::string> m_granted;
};

// Brings an app's grants in line with an updated manifest. `updated` carries the app id and the
// new manifest's fields (origin, start URL, name, snapshot, hash, declared permissions and
// hosts); the stored icon path is kept. `re_approved` is the list the user approved when they
// reviewed the update; without it newly declared permissions stay ungranted. Fails with
// "应用不存在", "manifest 的 origin 已变化，需卸载后重新安装" or the store's error; steps done before a
// store error stay done.
Result<void> reconcile_after_update(
    Store&, AuditLog&, AppRecord const& updated, std::optional<std::vector<std::string>> const& re_approved);

}
