#pragma once

#include "db/database.h"
#include "db/records.h"
#include "util/thread_check.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

namespace download_status {
inline constexpr std::string_view running = "running";
inline constexpr std::string_view done = "done";
inline constexpr std::string_view paused = "paused";
inline constexpr std::string_view interrupted = "interrupted";
inline constexpr std::string_view failed = "failed";
}

enum class PermissionChange { grant, revoke };

// The record layer over shell.db: one operation per statement, each in autocommit mode, returning
// its result or the database error unchanged. Get operations give none when no row matches.
// A connection belongs to the thread that opened it: the shell's to the main thread, which opens it
// at start-up; the media protocol's requests open their own on their threads. Debug builds check
// every write for it.
class Store {
public:
    explicit Store(Database db)
        : m_db(std::move(db))
    {
    }

    Database& database() { return m_db; }

    // apps
    Result<void> insert_app(AppRecord const&);
    Result<std::optional<AppRecord>> get_app(std::string_view app_id);
    Result<std::vector<AppRecord>> list_apps();
    // Replaces everything but `app_id` (the key) and `created_at` (kept from the install).
    Result<void> update_app_from_manifest(AppRecord const&);
    // Removes the app with every row that refers to it, its window preferences included.
    Result<void> delete_app(std::string_view app_id);

    // perm_grants
    Result<void> set_permission(std::string_view app_id, std::string_view perm, PermissionChange);
    Result<std::vector<std::string>> list_permissions(std::string_view app_id);
    Result<bool> has_permission(std::string_view app_id, std::string_view perm);

    // dir_grants
    Result<void> insert_grant(DirGrant const&);
    Result<std::vector<DirGrant>> list_grants(std::string_view app_id);
    Result<std::vector<DirGrant>> list_all_grants();
    Result<std::optional<DirGrant>> get_grant(std::string_view grant_id);
    Result<std::optional<DirGrant>> get_grant_by_label(std::string_view app_id, std::string_view label);
    Result<std::optional<DirGrant>> find_external_grant(std::string_view app_id, std::string_view host_root);
    Result<void> delete_grant(std::string_view grant_id);

    // window_prefs, overlay_prefs
    Result<std::optional<WindowPrefs>> get_window_prefs(std::string_view app_id);
    Result<void> save_window_prefs(WindowPrefs const&);
    Result<std::optional<OverlayPrefs>> get_overlay_prefs(std::string_view app_id, std::string_view name);
    Result<void> save_overlay_prefs(OverlayPrefs const&);

    // media_handles
    Result<void> insert_media_handle(MediaHandle const&);
    Result<std::optional<MediaHandle>> get_media_handle(std::string_view media_id);
    Result<void> extend_media_handle(std::string_view media_id, std::int64_t expires_at);
    Result<std::int64_t> count_media_handles(std::string_view app_id);
    Result<std::optional<std::string>> oldest_media_handle(std::string_view app_id);
    Result<void> delete_media_handle(std::string_view media_id);
    Result<void> delete_media_handles_of_app(std::string_view app_id);
    Result<void> delete_media_handles_of_grant(std::string_view grant_id);
    Result<void> delete_expired_media_handles(std::int64_t now);

    // hotkey_bindings
    // Fails when the app already has a binding for the same accelerator.
    Result<void> insert_binding(HotkeyBinding const&);
    Result<std::vector<HotkeyBinding>> list_bindings(std::string_view app_id);
    Result<std::vector<HotkeyBinding>> list_all_bindings();
    Result<std::optional<HotkeyBinding>> get_binding(std::string_view binding_id);
    Result<std::int64_t> count_bindings(std::string_view app_id);
    Result<void> set_binding_enabled(std::string_view binding_id, bool enabled);
    Result<void> delete_binding(std::string_view binding_id);

    // net_hosts (re-approval refreshes `approved_at`, which orders the list)
    Result<void> approve_host(NetHost const&);
    Result<std::vector<NetHost>> list_hosts(std::string_view app_id);
    Result<std::int64_t> count_hosts(std::string_view app_id);
    Result<void> revoke_host(
        std::string_view app_id, std::string_view host, std::int64_t port, std::string_view scheme);

    // net_types
    Result<void> approve_type(NetType const&);
    Result<std::vector<NetType>> list_types(std::string_view app_id);
    Result<void> revoke_type(std::string_view app_id, std::string_view kind);

    // svc_approvals
    Result<void> approve_service(SvcApproval const&);
    Result<std::optional<std::string>> approved_spec_hash(std::string_view app_id, std::string_view service_id);
    Result<std::vector<SvcApproval>> list_service_approvals(std::string_view app_id);
    Result<void> forget_service(std::string_view app_id, std::string_view service_id);
    // The loopback hosts (127.0.0.1, port, "http") the service route approved for a running
    // service, noted in `meta` before the approval is written so that nothing survives the service,
    // not even a crash: dropping revokes the approval and the note; at start-up every note goes.
    Result<void> note_service_route_host(std::string_view app_id, std::int64_t port);
    Result<void> drop_service_route_host(std::string_view app_id, std::int64_t port);
    Result<void> drop_all_service_route_hosts();

    // downloads
    Result<void> insert_download(DownloadRecord const&);
    // Writes the whole mutable state; app, grant, URL and creation time never change.
    Result<void> update_download(DownloadRecord const&);
    Result<std::optional<DownloadRecord>> get_download(std::string_view download_id);
    Result<std::vector<DownloadRecord>> list_downloads(std::string_view app_id, std::int64_t limit);
    // The newest paused, interrupted or failed record for the same target that kept its partial file.
    Result<std::optional<DownloadRecord>> find_resumable(
        std::string_view app_id, std::string_view grant_id, std::string_view rel_path);
    Result<std::vector<DownloadRecord>> list_running_downloads();
    Result<std::vector<DownloadRecord>> list_stale_partials(std::int64_t created_before);
    Result<void> delete_download(std::string_view download_id);
    // Prune history: every record that is not running, created before the time.
    Result<void> delete_finished_downloads_before(std::int64_t created_before);
    // Prune history: completed records created before the time.
    Result<void> delete_done_downloads_before(std::int64_t created_before);

private:
    Database m_db;
    [[no_unique_address]] ThreadChecker m_thread;
};

// Opens shell.db for the shell: read-write, created when missing, foreign keys enforced and a busy
// timeout of 2000 ms. An open failure is "打开数据库失败: " + path caused by the database error; a
// failure of the pragma or the timeout is the database error itself.
Result<Store> open_store(std::filesystem::path const& path);

}
