/*
 * Reads and writes rows of the hotkey_bindings table for Store. Each method prepares one
 * statement, binds its values and either runs it or hands it to a store_rows helper, which builds
 * records through read_binding. The methods that write assert that they run on m_thread, while the
 * reads carry no such check. A failed prepare returns to the caller through TRY before anything is
 * bound.
 */
#include "db/store.h"
#include "db/store_rows.h"

namespace nimbrel {

namespace {

// The column order here is the index order in read_binding, so change both together. The text ends
// without a space, so an appended clause must start with one.
constexpr std::string_view binding_select
    = "SELECT binding_id, app_id, accelerator, action, title, enabled FROM hotkey_bindings";

HotkeyBinding read_binding(Statement& s)
{
    return {
        .binding_id = s.text(0),
        .app_id = s.text(1),
        .accelerator = s.text(2),
        .action = s.text(3),
        .title = s.optional_text(4),
        .enabled = s.boolean(5),
    };
}

}

// There is no conflict clause, so a row that breaks a table constraint comes back as an error and
// does not replace the existing one.
Result<void> Store::insert_binding(HotkeyBinding const& binding)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("INSERT INTO hotkey_bindings (binding_id, app_id, accelerator, action, title, enabled) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    s.bind(1, binding.binding_id)
        .bind(2, binding.app_id)
        .bind(3, binding.accelerator)
        .bind(4, binding.action)
        .bind(5, binding.title)
        .bind(6, binding.enabled);
    return s.run();
}

Result<std::vector<HotkeyBinding>> Store::list_bindings(std::string_view app_id)
{
    auto s = TRY(m_db.prepare(std::string(binding_select) + " WHERE app_id = ?1 ORDER BY rowid"));
    s.bind(1, app_id);
    return store_rows::all(s, read_binding);
}

// Disabled bindings are included, because no query here filters on enabled.
Result<std::vector<HotkeyBinding>> Store::list_all_bindings()
{
    auto s = TRY(m_db.prepare(std::string(binding_select) + " ORDER BY rowid"));
    return store_rows::all(s, read_binding);
}

Result<std::optional<HotkeyBinding>> Store::get_binding(std::string_view binding_id)
{
    auto s = TRY(m_db.prepare(std::string(binding_select) + " WHERE binding_id = ?1"));
    s.bind(1, binding_id);
    return store_rows::one(s, read_binding);
}

Result<std::int64_t> Store::count_bindings(std::string_view app_id)
{
    auto s = TRY(m_db.prepare("SELECT COUNT(*) FROM hotkey_bindings WHERE app_id = ?1"));
    s.bind(1, app_id);
    return store_rows::count(s);
}

// An id that matches no row changes nothing, and SQLite does not count that as an error.
Result<void> Store::set_binding_enabled(std::string_view binding_id, bool enabled)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("UPDATE hotkey_bindings SET enabled = ?2 WHERE binding_id = ?1"));
    s.bind(1, binding_id).bind(2, enabled);
    return s.run();
}

Result<void> Store::delete_binding(std::string_view binding_id)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("DELETE FROM hotkey_bindings WHERE binding_id = ?1"));
    s.bind(1, binding_id);
    return s.run();
}

}
