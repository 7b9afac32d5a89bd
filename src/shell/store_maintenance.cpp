#include "shell/store_maintenance.h"

#include "audit/audit_log.h"
#include "capability/grant_resolver.h"
#include "db/store.h"
#include "util/ids.h"

namespace nimbrel {

namespace {

constexpr std::int64_t one_day_ms = 86'400'000;
constexpr std::int64_t history_window_ms = 30 * one_day_ms;
constexpr std::int64_t partial_window_ms = 7 * one_day_ms;

// The partial file of a download, resolved inside the download's grant, or none when the grant is
// gone or the recorded path does not stay inside it.
std::optional<ResolvedGrant> resolve_partial(
    Store& store, std::filesystem::path const& data_root, DownloadRecord const& download)
{
    if (!download.tmp_rel) {
        return std::nullopt;
    }
    auto grants = store.list_grants(download.app_id);
    if (!grants) {
        return std::nullopt;
    }
    auto resolved = resolve_grant(*grants, data_root, download.grant_id, std::string_view(*download.tmp_rel));
    if (!resolved || resolved->rel.empty()) {
        return std::nullopt;
    }
    return std::move(*resolved);
}

// A download that was running when the shell last stopped can be resumed from its partial file
// when that is still a plain file inside the grant.
void interrupt_running(Store& store, AuditLog& audit, std::filesystem::path const& data_root, std::int64_t now)
{
    auto running = store.list_running_downloads();
    if (!running) {
        return;
    }
    for (auto& download : *running) {
        std::optional<std::int64_t> partial_size;
        auto partial = resolve_partial(store, data_root, download);
        if (partial) {
            auto st = partial->dir.lstat(partial->rel);
            if (st && st->is_regular()) {
                partial_size = static_cast<std::int64_t>(st->size);
            }
        }
        // A file as long as the whole download was preallocated for several connections (or is
        // complete but unchecked): only the prefix on record is known to have arrived.
        if (partial_size && download.total_size && *partial_size >= *download.total_size
            && download.resume_from < *partial_size) {
            if (download.resume_from > 0
                && partial->dir.truncate_file(partial->rel, static_cast<std::uint64_t>(download.resume_from))) {
                partial_size = download.resume_from;
            } else {
                (void)partial->dir.unlink_file(partial->rel);
                partial_size.reset();
            }
        }
        if (partial_size) {
            download.resume_from = *partial_size;
        } else {
            download.tmp_rel.reset();
            download.resume_from = 0;
        }
        download.status = download_status::interrupted;
        download.finished_at = now;
        (void)store.update_download(download);
        audit.write("dl.interrupted", download.app_id,
            Json { { "download_id", download.download_id }, { "reason", "restart" },
                { "resumable", partial_size.has_value() } });
    }
}

void expire_partials(Store& store, AuditLog& audit, std::filesystem::path const& data_root, std::int64_t now)
{
    auto stale = store.list_stale_partials(now - partial_window_ms);
    if (!stale) {
        return;
    }
    for (auto& download : *stale) {
        if (auto partial = resolve_partial(store, data_root, download)) {
            (void)partial->dir.unlink_file(partial->rel);
        }
        download.tmp_rel.reset();
        download.resume_from = 0;
        (void)store.update_download(download);
        audit.write("dl.expire", download.app_id, Json { { "download_id", download.download_id } });
    }
}

// The web engine may write into an app's profile after its window went, so an uninstall can leave
// the profile directory behind; the next start removes every profile of an app that is gone.
void remove_orphan_profiles(Store& store, std::filesystem::path const& data_root)
{
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(data_root / "webview", ec)) {
        std::string const name = entry.path().filename().string();
        if (!is_app_id(name)) {
            continue;
        }
        if (auto app = store.get_app(name); app && !*app) {
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

}

void run_store_maintenance(Store& store, AuditLog& audit, std::filesystem::path const& data_root, std::int64_t now)
{
    (void)store.delete_expired_media_handles(now);
    // No service runs yet: a loopback approval its route left (the shell was killed) goes.
    (void)store.drop_all_service_route_hosts();
    (void)store.delete_finished_downloads_before(now - history_window_ms);
    (void)store.delete_done_downloads_before(now - one_day_ms);
    interrupt_running(store, audit, data_root, now);
    expire_partials(store, audit, data_root, now);
    remove_orphan_profiles(store, data_root);
}

}
