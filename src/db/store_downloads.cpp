/*
 * Keeps the download history: one row per download, written at the start, updated as its state
 * changes and pruned by age. The reads share one select and one row reader, so they differ only in
 * their WHERE and ORDER clauses. Status words appear as literals in the SQL and must match the
 * constants in `download_status`. These methods handle rows only; the files that `rel_path` and
 * `tmp_rel` name are left to the caller.
 */
#include "db/store.h"
#include "db/store_rows.h"

namespace nimbrel {

namespace {

// Column positions here are the indexes in `read_download`, from 0 for `download_id` to 18 for
// `finished_at`. Callers append their own clause, so the text must end at the table name.
constexpr std::string_view download_select
    = "SELECT download_id, app_id, grant_id, rel_path, tmp_rel, url_host, url_path, status, kind, mime, size, "
      "sha256, error, resume_from, total_size, etag, last_modified, created_at, finished_at FROM downloads";

// Reads NULL columns through the optional getters, so an unknown size stays absent instead of
// becoming 0.
DownloadRecord read_download(Statement& s)
{
    return {
        .download_id = s.text(0),
        .app_id = s.text(1),
        .grant_id = s.text(2),
        .rel_path = s.text(3),
        .tmp_rel = s.optional_text(4),
        .url_host = s.text(5),
        .url_path = s.text(6),
        .status = s.text(7),
        .kind = s.optional_text(8),
        .mime = s.optional_text(9),
        .size = s.optional_int64(10),
        .sha256 = s.optional_text(11),
        .error = s.optional_text(12),
        .resume_from = s.int64(13),
        .total_size = s.optional_int64(14),
        .etag = s.optional_text(15),
        .last_modified = s.optional_text(16),
        .created_at = s.int64(17),
        .finished_at = s.optional_int64(18),
    };
}

// For statements whose sole parameter is ?1, a time.
Result<void> run_with_time(Database& db, std::string_view sql, std::int64_t time)
{
    auto s = TRY(db.prepare(sql));
    s.bind(1, time);
    return s.run();
}

}

Result<void> Store::insert_download(DownloadRecord const& d)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("INSERT INTO downloads (download_id, app_id, grant_id, rel_path, tmp_rel, url_host, "
                              "url_path, status, kind, mime, size, sha256, error, resume_from, total_size, etag, "
                              "last_modified, created_at, finished_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                              "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)"));
    // Parameters count from 1 and result columns from 0, so each ?n here is column n-1 in
    // `read_download`: `created_at` is bound as 18 and read as 17.
    s.bind(1, d.download_id)
        .bind(2, d.app_id)
        .bind(3, d.grant_id)
        .bind(4, d.rel_path)
        .bind(5, d.tmp_rel)
        .bind(6, d.url_host)
        .bind(7, d.url_path)
        .bind(8, d.status)
        .bind(9, d.kind)
        .bind(10, d.mime)
        .bind(11, d.size)
        .bind(12, d.sha256)
        .bind(13, d.error)
        .bind(14, d.resume_from)
        .bind(15, d.total_size)
        .bind(16, d.etag)
        .bind(17, d.last_modified)
        .bind(18, d.created_at)
        .bind(19, d.finished_at);
    return s.run();
}

// Overwrites every listed column, so an empty optional clears what was stored. Pass a full record,
// such as one from `get_download` with the changes applied, not just the changed fields.
Result<void> Store::update_download(DownloadRecord const& d)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("UPDATE downloads SET rel_path = ?2, tmp_rel = ?3, status = ?4, kind = ?5, mime = ?6, "
                              "size = ?7, sha256 = ?8, error = ?9, resume_from = ?10, total_size = ?11, etag = ?12, "
                              "last_modified = ?13, finished_at = ?14 WHERE download_id = ?1"));
    // The numbering differs from the insert because the fixed columns are left out: `status` is ?4
    // here and ?8 there.
    s.bind(1, d.download_id)
        .bind(2, d.rel_path)
        .bind(3, d.tmp_rel)
        .bind(4, d.status)
        .bind(5, d.kind)
        .bind(6, d.mime)
        .bind(7, d.size)
        .bind(8, d.sha256)
        .bind(9, d.error)
        .bind(10, d.resume_from)
        .bind(11, d.total_size)
        .bind(12, d.etag)
        .bind(13, d.last_modified)
        .bind(14, d.finished_at);
    return s.run();
}

Result<std::optional<DownloadRecord>> Store::get_download(std::string_view download_id)
{
    auto s = TRY(m_db.prepare(std::string(download_select) + " WHERE download_id = ?1"));
    s.bind(1, download_id);
    return store_rows::one(s, read_download);
}

Result<std::vector<DownloadRecord>> Store::list_downloads(std::string_view app_id, std::int64_t limit)
{
    // The index on (app_id, created_at DESC) matches this filter and order. In SQLite a limit of 0
    // gives no rows and a negative one means no limit.
    auto s = TRY(m_db.prepare(std::string(download_select) + " WHERE app_id = ?1 ORDER BY created_at DESC LIMIT ?2"));
    s.bind(1, app_id).bind(2, limit);
    return store_rows::all(s, read_download);
}

Result<std::optional<DownloadRecord>> Store::find_resumable(
    std::string_view app_id, std::string_view grant_id, std::string_view rel_path)
{
    // With a paused record created at 100 and a failed one at 200 for the same target, the one
    // from 200 wins. If that one has no `tmp_rel`, it is filtered out before the sort and the
    // record from 100 is returned.
    auto s = TRY(m_db.prepare(std::string(download_select)
        + " WHERE app_id = ?1 AND grant_id = ?2 AND rel_path = ?3 AND status IN ('paused','interrupted','failed') "
          "AND tmp_rel IS NOT NULL ORDER BY created_at DESC LIMIT 1"));
    s.bind(1, app_id).bind(2, grant_id).bind(3, rel_path);
    return store_rows::one(s, read_download);
}

// Covers all apps, since there is no filter on `app_id`.
Result<std::vector<DownloadRecord>> Store::list_running_downloads()
{
    auto s = TRY(m_db.prepare(std::string(download_select) + " WHERE status = 'running'"));
    return store_rows::all(s, read_download);
}

Result<std::vector<DownloadRecord>> Store::list_stale_partials(std::int64_t created_before)
{
    // The status is not considered, so a running download that is old enough is listed too; a
    // caller that removes partial files has to check for that. The bound is exclusive: with 500, a
    // record created at 499 matches and one at 500 does not.
    auto s = TRY(m_db.prepare(std::string(download_select) + " WHERE created_at < ?1 AND tmp_rel IS NOT NULL"));
    s.bind(1, created_before);
    return store_rows::all(s, read_download);
}

// The row is the record of where a partial file lies, so read `tmp_rel` before deleting if that
// file is to be removed.
Result<void> Store::delete_download(std::string_view download_id)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("DELETE FROM downloads WHERE download_id = ?1"));
    s.bind(1, download_id);
    return s.run();
}

// Despite the name, this also removes paused, interrupted and failed records, which
// `find_resumable` could otherwise still offer. Their `tmp_rel` goes with them, so
// `list_stale_partials` can only report those files if it is called first.
Result<void> Store::delete_finished_downloads_before(std::int64_t created_before)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    return run_with_time(m_db, "DELETE FROM downloads WHERE status != 'running' AND created_at < ?1", created_before);
}

// The narrower prune: old records that could still be resumed survive it.
Result<void> Store::delete_done_downloads_before(std::int64_t created_before)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    return run_with_time(m_db, "DELETE FROM downloads WHERE status = 'done' AND created_at < ?1", created_before);
}

}
