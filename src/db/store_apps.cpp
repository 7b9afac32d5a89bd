/*
 * Stores and reads the installed apps, one row each in the apps table. Both writing statements
 * share `bind_app_fields`, and both reads share `app_columns` and `read_app`, so the parameter
 * numbers and column positions must stay in step across them. The two list fields pass through
 * JSON text on the way in and out. The writes assert that they run on the store's thread; the
 * reads do not.
 */
#include "db/store.h"
#include "db/store_rows.h"
#include "util/json.h"

namespace nimbrel {

namespace {

// The order fixes the indexes in `read_app`: `app_id` is 0 and `created_at` is 9. Insert a column
// in the middle and the indexes after it shift.
constexpr std::string_view app_columns
    = "app_id, origin, start_url, name, icon_path, manifest_snapshot, manifest_hash, "
      "declared_perms, declared_hosts, created_at";

// The list columns are written by the shell, but a file edited by hand or by an older build must
// not make an app unreadable: anything but an array of strings reads as an empty list.
std::vector<std::string> read_string_list(std::string const& text)
{
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_array()) {
        return {};
    }
    std::vector<std::string> items;
    for (auto const& item : *parsed) {
        // One wrong element discards the whole list: ["a", 1] reads as empty, not as ["a"].
        if (!item.is_string()) {
            return {};
        }
        items.push_back(item.get<std::string>());
    }
    return items;
}

// Must produce an array of strings, the one shape `read_string_list` accepts.
std::string write_string_list(std::vector<std::string> const& items)
{
    return to_compact(Json(items));
}

AppRecord read_app(Statement& s)
{
    return {
        .app_id = s.text(0),
        .origin = s.text(1),
        .start_url = s.text(2),
        .name = s.text(3),
        .icon_path = s.optional_text(4),
        .manifest_snapshot = s.text(5),
        .manifest_hash = s.text(6),
        .declared_perms = read_string_list(s.text(7)),
        .declared_hosts = read_string_list(s.text(8)),
        .created_at = s.int64(9),
    };
}

// ?1 to ?9 are the same columns in the insert and the update statement.
Statement& bind_app_fields(Statement& s, AppRecord const& app)
{
    // Returns the statement so that the insert can chain its tenth parameter.
    return s.bind(1, app.app_id)
        .bind(2, app.origin)
        .bind(3, app.start_url)
        .bind(4, app.name)
        .bind(5, app.icon_path)
        .bind(6, app.manifest_snapshot)
        .bind(7, app.manifest_hash)
        .bind(8, write_string_list(app.declared_perms))
        .bind(9, write_string_list(app.declared_hosts));
}

}

// A plain INSERT, so an `app_id` that is already present is an error and the existing row stays as
// it was.
Result<void> Store::insert_app(AppRecord const& app)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("INSERT INTO apps (app_id, origin, start_url, name, icon_path, manifest_snapshot, "
                              "manifest_hash, declared_perms, declared_hosts, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                              "?6, ?7, ?8, ?9, ?10)"));
    bind_app_fields(s, app).bind(10, app.created_at);
    return s.run();
}

Result<std::optional<AppRecord>> Store::get_app(std::string_view app_id)
{
    auto s = TRY(m_db.prepare("SELECT " + std::string(app_columns) + " FROM apps WHERE app_id = ?1"));
    s.bind(1, app_id);
    return store_rows::one(s, read_app);
}

// NOCASE folds only ASCII letters, so "beta" sorts next to "Beta" while accented letters keep
// their byte order.
Result<std::vector<AppRecord>> Store::list_apps()
{
    auto s = TRY(m_db.prepare("SELECT " + std::string(app_columns) + " FROM apps ORDER BY name COLLATE NOCASE"));
    return store_rows::all(s, read_app);
}

Result<void> Store::update_app_from_manifest(AppRecord const& app)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("UPDATE apps SET origin = ?2, start_url = ?3, name = ?4, icon_path = ?5, "
                              "manifest_snapshot = ?6, manifest_hash = ?7, declared_perms = ?8, declared_hosts = ?9 "
                              "WHERE app_id = ?1"));
    // `created_at` is left unbound because the statement stops at ?9; whatever the record holds in
    // that field is ignored. An unknown `app_id` matches no row and changes nothing.
    bind_app_fields(s, app);
    return s.run();
}

Result<void> Store::delete_app(std::string_view app_id)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    // The foreign keys cascade to every table but window_prefs, which has none.
    auto apps = TRY(m_db.prepare("DELETE FROM apps WHERE app_id = ?1"));
    apps.bind(1, app_id);
    // The preferences are touched only once the app row is gone; a failure here returns with them
    // still in place. The cascade relies on foreign keys being enforced on this connection, which
    // SQLite leaves to each connection to switch on.
    TRY(apps.run());
    auto prefs = TRY(m_db.prepare("DELETE FROM window_prefs WHERE app_id = ?1"));
    prefs.bind(1, app_id);
    return prefs.run();
}

}
