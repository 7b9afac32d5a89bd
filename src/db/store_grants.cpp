/*
 * Stores what each app is allowed to do: named permissions as bare (app, perm) pairs, and
 * directory grants as full records. Permission lookups use cached statements because they run far
 * more often than the rest. The grant reads share one select and one row reader and vary only in
 * their filter. The writes assert the store's thread.
 */
#include "db/store.h"
#include "db/store_rows.h"

namespace nimbrel {

namespace {

// The indexes in `read_grant` follow this order, with `host_root` last at 7.
constexpr std::string_view grant_select
    = "SELECT grant_id, app_id, label, rel_path, mode, source, root_kind, host_root FROM dir_grants";

DirGrant read_grant(Statement& s)
{
    return {
        .grant_id = s.text(0),
        .app_id = s.text(1),
        .label = s.text(2),
        .rel_path = s.text(3),
        .mode = s.text(4),
        .source = s.text(5),
        .root_kind = s.text(6),
        .host_root = s.optional_text(7),
    };
}

}

// Both directions can be repeated without harm: granting twice hits the (app_id, perm) primary key
// and is ignored, and revoking a missing permission deletes nothing. OR IGNORE does not cover
// foreign keys, so granting to an unknown app still fails when they are enforced.
Result<void> Store::set_permission(std::string_view app_id, std::string_view perm, PermissionChange change)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    // Both statements number the app ?1 and the permission ?2, which lets them share the bind
    // below.
    auto s = TRY(m_db.prepare(change == PermissionChange::grant
            ? "INSERT OR IGNORE INTO perm_grants (app_id, perm) VALUES (?1, ?2)"
            : "DELETE FROM perm_grants WHERE app_id = ?1 AND perm = ?2"));
    s.bind(1, app_id).bind(2, perm);
    return s.run();
}

Result<std::vector<std::string>> Store::list_permissions(std::string_view app_id)
{
    // The permission gate reads this on every bridge call.
    auto s = TRY(m_db.prepare_cached("SELECT perm FROM perm_grants WHERE app_id = ?1"));
    s.bind(1, app_id);
    return store_rows::all(s, [](Statement& row) { return row.text(0); });
}

Result<bool> Store::has_permission(std::string_view app_id, std::string_view perm)
{
    // The primary key allows one row per pair, so the count is 0 or 1. The comparison is exact,
    // including case.
    auto s = TRY(m_db.prepare_cached("SELECT COUNT(*) FROM perm_grants WHERE app_id = ?1 AND perm = ?2"));
    s.bind(1, app_id).bind(2, perm);
    return TRY(store_rows::count(s)) > 0;
}
Result<void> Store::insert_grant(DirGrant const& grant)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("INSERT INTO dir_grants (grant_id, app_id, label, rel_path, mode, source, root_kind, "
                              "host_root) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    // `root_kind` is bound each time, so the default that takes effect for a new grant is the one
    // in `DirGrant`, not the one on the column.
    s.bind(1, grant.grant_id)
        .bind(2, grant.app_id)
        .bind(3, grant.label)
        .bind(4, grant.rel_path)
        .bind(5, grant.mode)
        .bind(6, grant.source)
        .bind(7, grant.root_kind)
        .bind(8, grant.host_root);
    return s.run();
}

Result<std::vector<DirGrant>> Store::list_grants(std::string_view app_id)
{
    // The text key leaves the table with a separate rowid, which normally grows with each insert,
    // so grants come back oldest first.
    auto s = TRY(m_db.prepare(std::string(grant_select) + " WHERE app_id = ?1 ORDER BY rowid"));
    s.bind(1, app_id);
    return store_rows::all(s, read_grant);
}

// Spans all apps and sets no order, so callers must not rely on the sequence.
Result<std::vector<DirGrant>> Store::list_all_grants()
{
    auto s = TRY(m_db.prepare(grant_select));
    return store_rows::all(s, read_grant);
}

Result<std::optional<DirGrant>> Store::get_grant(std::string_view grant_id)
{
    auto s = TRY(m_db.prepare(std::string(grant_select) + " WHERE grant_id = ?1"));
    s.bind(1, grant_id);
    return store_rows::one(s, read_grant);
}

// The label is matched within one app, because different apps may use the same label.
Result<std::optional<DirGrant>> Store::get_grant_by_label(std::string_view app_id, std::string_view label)
{
    auto s = TRY(m_db.prepare(std::string(grant_select) + " WHERE app_id = ?1 AND label = ?2"));
    s.bind(1, app_id).bind(2, label);
    return store_rows::one(s, read_grant);
}

// `host_root` is compared as stored text, so the caller must pass the same spelling that was
// inserted; a different case or a trailing separator finds nothing. Rows of another `root_kind`
// are passed over even if their `host_root` is equal.
Result<std::optional<DirGrant>> Store::find_external_grant(std::string_view app_id, std::string_view host_root)
{
    auto s = TRY(
        m_db.prepare(std::string(grant_select) + " WHERE app_id = ?1 AND root_kind = 'external' AND host_root = ?2"));
    s.bind(1, app_id).bind(2, host_root);
    return store_rows::one(s, read_grant);
}

// Media handles and downloads that carry this `grant_id` are not cascaded, since no foreign key
// links them. Handles need their own call to `delete_media_handles_of_grant`.
Result<void> Store::delete_grant(std::string_view grant_id)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("DELETE FROM dir_grants WHERE grant_id = ?1"));
    s.bind(1, grant_id);
    return s.run();
}

}
