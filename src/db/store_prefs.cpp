/*
 * Keeps the saved placement and flags of app windows and overlays, with one window_prefs row per
 * app and one overlay_prefs row per app and overlay name. The get methods return an empty optional
 * when nothing was saved, which leaves the choice of defaults to the caller. The save methods
 * write a whole record as an upsert and assert that they run on m_thread.
 */
#include "db/store.h"
#include "db/store_rows.h"

namespace nimbrel {

namespace {

// A NULL x or y becomes an unset optional, which keeps "no saved position" apart from a real
// coordinate of 0.
WindowPrefs read_window_prefs(Statement& s)
{
    return {
        .app_id = s.text(0),
        .width = s.int32(1),
        .height = s.int32(2),
        .x = s.optional_int32(3),
        .y = s.optional_int32(4),
        .topmost = s.boolean(5),
        .frameless = s.boolean(6),
    };
}

// Here x and y come before width and height, the reverse of read_window_prefs, so indexes cannot
// be copied between the two readers.
OverlayPrefs read_overlay_prefs(Statement& s)
{
    return {
        .app_id = s.text(0),
        .name = s.text(1),
        .x = s.optional_int32(2),
        .y = s.optional_int32(3),
        .width = s.int32(4),
        .height = s.int32(5),
        .topmost = s.boolean(6),
        .click_through = s.boolean(7),
        .visible = s.boolean(8),
    };
}

}

Result<std::optional<WindowPrefs>> Store::get_window_prefs(std::string_view app_id)
{
    auto s = TRY(
        m_db.prepare("SELECT app_id, width, height, x, y, topmost, frameless FROM window_prefs WHERE app_id = ?1"));
    s.bind(1, app_id);
    return store_rows::one(s, read_window_prefs);
}

// On conflict every column but the key is overwritten. Saving a record whose x is unset therefore
// clears a stored x, so a caller changing one field must start from the full current record.
Result<void> Store::save_window_prefs(WindowPrefs const& prefs)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("INSERT INTO window_prefs (app_id, width, height, x, y, topmost, frameless) VALUES (?1, "
                              "?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(app_id) DO UPDATE SET width=excluded.width, "
                              "height=excluded.height, x=excluded.x, y=excluded.y, topmost=excluded.topmost, "
                              "frameless=excluded.frameless"));
    s.bind(1, prefs.app_id)
        .bind(2, prefs.width)
        .bind(3, prefs.height)
        .bind(4, prefs.x)
        .bind(5, prefs.y)
        .bind(6, prefs.topmost)
        .bind(7, prefs.frameless);
    return s.run();
}

Result<std::optional<OverlayPrefs>> Store::get_overlay_prefs(std::string_view app_id, std::string_view name)
{
    auto s = TRY(m_db.prepare("SELECT app_id, name, x, y, width, height, topmost, click_through, visible FROM "
                              "overlay_prefs WHERE app_id = ?1 AND name = ?2"));
    s.bind(1, app_id).bind(2, name);
    return store_rows::one(s, read_overlay_prefs);
}

// The conflict key is the pair of app_id and name, so overlays of one app do not overwrite each
// other, and the same name may be used by different apps.
Result<void> Store::save_overlay_prefs(OverlayPrefs const& prefs)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("INSERT INTO overlay_prefs (app_id, name, x, y, width, height, topmost, click_through, "
                              "visible) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(app_id, name) DO "
                              "UPDATE SET x=excluded.x, y=excluded.y, width=excluded.width, height=excluded.height, "
                              "topmost=excluded.topmost, click_through=excluded.click_through, "
                              "visible=excluded.visible"));
    s.bind(1, prefs.app_id)
        .bind(2, prefs.name)
        .bind(3, prefs.x)
        .bind(4, prefs.y)
        .bind(5, prefs.width)
        .bind(6, prefs.height)
        .bind(7, prefs.topmost)
        .bind(8, prefs.click_through)
        .bind(9, prefs.visible);
    return s.run();
}

}
