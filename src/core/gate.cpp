/*
 * Decides whether an app may use a capability, and brings its stored grants in line with a new
 * manifest. The gate turns a capability into a permission through the static tables, then looks
 * that permission up in the store. The update path works on the same store in a fixed order:
 * revoke what is no longer declared, apply the user's choices, drop directory grants that lost
 * their permission, and write the app record last.
 */
#include "core/gate.h"

#include "core/permissions.h"

#include <algorithm>

namespace nimbrel {

namespace {

bool contains(std::vector<std::string> const& list, std::string_view item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

}

Result<void> permission_gate(Store& store, AuditLog& audit, std::string_view app_id, std::string_view capability)
{
    auto const* info = find_capability(capability);
    // Names outside the table pass here too, so the caller has to settle unknown names itself.
    if (!info || info->permission.empty()) {
        return {};
    }
    auto granted = store.list_permissions(app_id);
    if (!granted) {
        return Error::io(granted.error().message);
    }
    if (contains(*granted, info->permission)) {
        return {};
    }
    audit.write("bridge.deny", app_id,
        Json { { "cap", std::string(capability) }, { "code", "EPERM" }, { "need", std::string(info->permission) } });
    return Error { ErrorCode::eperm, "缺少权限: " + std::string(info->permission), {}, {} };
}

Result<void> reconcile_after_update(
    Store& store, AuditLog& audit, AppRecord const& updated, std::optional<std::vector<std::string>> const& re_approved)
{
    auto const current = TRY(store.get_app(updated.app_id));
    if (!current) {
        return Error::io("应用不存在");
    }
    // Checked before the first write, so a changed origin leaves grants and record untouched.
    if (current->origin != updated.origin) {
        return Error::invalid("manifest 的 origin 已变化，需卸载后重新安装");
    }
    auto granted = TRY(store.list_permissions(updated.app_id));
    auto const& declared = updated.declared_perms;

    // Baseline permissions stay even when the manifest omits them. `granted` is not updated here,
    // which the next loop tolerates because it visits only declared permissions.
    for (auto const& perm : granted) {
        if (is_baseline_permission(perm) || contains(declared, perm)) {
            continue;
        }
        TRY(store.set_permission(updated.app_id, perm, PermissionChange::revoke));
        audit.write("perm.revoke", updated.app_id, Json { { "perm", perm }, { "reason", "no-longer-declared" } });
    }

    // With "notify" and "clipboard" declared, only "notify" held and only "clipboard" approved,
    // "notify" is revoked and "clipboard" granted.
    if (re_approved) {
        for (auto const& perm : declared) {
            bool const held = contains(granted, perm);
            bool const approved = contains(*re_approved, perm);
            if (held && !approved) {
                TRY(store.set_permission(updated.app_id, perm, PermissionChange::revoke));
                audit.write("perm.revoke", updated.app_id, Json { { "perm", perm } });
            } else if (!held && approved) {
                TRY(store.set_permission(updated.app_id, perm, PermissionChange::grant));
                audit.write("perm.grant", updated.app_id, Json { { "perm", perm } });
            }
        }
    }

    // Read again because the loops above changed the store but not this list.
    granted = TRY(store.list_permissions(updated.app_id));
    bool const keeps_request = contains(granted, "fs.dir.request");
    bool const keeps_external = contains(granted, "fs.dir.external");
    if (!keeps_request || !keeps_external) {
        auto const grants = TRY(store.list_grants(updated.app_id));
        for (auto const& grant : grants) {
            if (!keeps_request && grant.source == "request") {
                TRY(store.delete_grant(grant.grant_id));
                audit.write("dir.remove", updated.app_id,
                    Json { { "grant_id", grant.grant_id }, { "rel_path", grant.rel_path } });
            }
        }
        if (!keeps_external) {
            for (auto const& grant : grants) {
                // Grants with source "request" are left to the loop above, so none is deleted
                // twice.
                if (grant.root_kind == "external" && grant.source != "request") {
                    TRY(store.delete_grant(grant.grant_id));
                    audit.write("dir.revoke", updated.app_id,
                        Json { { "grant_id", grant.grant_id }, { "reason", "perm-no-longer-declared" } });
                }
            }
            // Runs on every update of an app without "fs.dir.external", even when no grant was
            // removed.
            TRY(store.delete_media_handles_of_app(updated.app_id));
        }
    }

    // These two fields come from the stored record, so an update cannot overwrite them with the
    // values in `updated`.
    AppRecord record = updated;
    record.icon_path = current->icon_path;
    record.created_at = current->created_at;
    TRY(store.update_app_from_manifest(record));
    Json perms = Json::array();
    for (auto const& p : updated.declared_perms) {
        perms.push_back(p);
    }
    Json hosts = Json::array();
    for (auto const& h : updated.declared_hosts) {
        hosts.push_back(h);
    }
    audit.write("manifest.update", updated.app_id,
        Json { { "declared_hosts", hosts }, { "declared_perms", perms }, { "re_approved", re_approved.has_value() } });
    return {};
}

}
