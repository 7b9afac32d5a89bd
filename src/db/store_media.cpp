/*
 * Stores media handles, the rows that tie a media_id to an app, a grant, a relative path and an
 * expiry time. Lookups go through store_rows, and the deletes keyed by one text value share
 * run_with_text. Methods that change rows assert that they run on m_thread. Expiry is applied only
 * by delete_expired_media_handles, so until it runs, expired rows are still found and counted by
 * the other methods.
 */
#include "db/store.h"
#include "db/store_rows.h"

namespace nimbrel {

namespace {

// Indexes follow the column list of the SELECT in get_media_handle, so a column added there must
// be added here at the same position.
MediaHandle read_media_handle(Statement& s)
{
    return {
        .media_id = s.text(0),
        .app_id = s.text(1),
        .grant_id = s.text(2),
        .rel_path = s.text(3),
        .mime = s.text(4),
        .size = s.int64(5),
        .created_at = s.int64(6),
        .expires_at = s.int64(7),
    };
}

// The SQL must have exactly one placeholder, ?1. There is no thread assertion here, so each caller
// makes its own first.
Result<void> run_with_text(Database& db, std::string_view sql, std::string_view value)
{
    auto s = TRY(db.prepare(sql));
    s.bind(1, value);
    return s.run();
}

}

Result<void> Store::insert_media_handle(MediaHandle const& handle)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s
        = TRY(m_db.prepare("INSERT INTO media_handles (media_id, app_id, grant_id, rel_path, mime, size, created_at, "
                           "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    s.bind(1, handle.media_id)
        .bind(2, handle.app_id)
        .bind(3, handle.grant_id)
        .bind(4, handle.rel_path)
        .bind(5, handle.mime)
        .bind(6, handle.size)
        .bind(7, handle.created_at)
        .bind(8, handle.expires_at);
    return s.run();
}

Result<std::optional<MediaHandle>> Store::get_media_handle(std::string_view media_id)
{
    auto s = TRY(m_db.prepare("SELECT media_id, app_id, grant_id, rel_path, mime, size, created_at, expires_at FROM "
                              "media_handles WHERE media_id = ?1"));
    s.bind(1, media_id);
    return store_rows::one(s, read_media_handle);
}

// The new time replaces the old one without comparing them, so passing an earlier value shortens
// the lifetime.
Result<void> Store::extend_media_handle(std::string_view media_id, std::int64_t expires_at)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("UPDATE media_handles SET expires_at = ?2 WHERE media_id = ?1"));
    s.bind(1, media_id).bind(2, expires_at);
    return s.run();
}

Result<std::int64_t> Store::count_media_handles(std::string_view app_id)
{
    auto s = TRY(m_db.prepare("SELECT COUNT(*) FROM media_handles WHERE app_id = ?1"));
    s.bind(1, app_id);
    return store_rows::count(s);
}

// The result is an empty optional when the app has no handles. When several share the smallest
// created_at, the query does not fix which one is returned.
Result<std::optional<std::string>> Store::oldest_media_handle(std::string_view app_id)
{
    auto s = TRY(m_db.prepare("SELECT media_id FROM media_handles WHERE app_id = ?1 ORDER BY created_at LIMIT 1"));
    s.bind(1, app_id);
    return store_rows::one(s, [](Statement& row) { return row.text(0); });
}

Result<void> Store::delete_media_handle(std::string_view media_id)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    return run_with_text(m_db, "DELETE FROM media_handles WHERE media_id = ?1", media_id);
}

Result<void> Store::delete_media_handles_of_app(std::string_view app_id)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    return run_with_text(m_db, "DELETE FROM media_handles WHERE app_id = ?1", app_id);
}

Result<void> Store::delete_media_handles_of_grant(std::string_view grant_id)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    return run_with_text(m_db, "DELETE FROM media_handles WHERE grant_id = ?1", grant_id);
}

// The bound is inclusive: a handle with expires_at 1000 survives a call with now 999 and is
// removed by one with now 1000.
Result<void> Store::delete_expired_media_handles(std::int64_t now)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("DELETE FROM media_handles WHERE expires_at <= ?1"));
    s.bind(1, now);
    return s.run();
}

}
