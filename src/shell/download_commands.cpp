// The panel's download commands: the app's recent downloads, reveal in the file manager, delete.

#include "capability/grant_resolver.h"
#include "panel/dispatcher.h"
#include "shell/shell.h"

#include <algorithm>
#include <cerrno>

namespace nimbrel {

namespace {

// Passed to the store as the limit, so older records beyond it are not listed.
constexpr std::int64_t listed_downloads = 50;

// A stopped download can continue only if its record still names a partial file.
bool resumable(DownloadRecord const& record)
{
    return (record.status == download_status::paused || record.status == download_status::interrupted)
        && record.tmp_rel.has_value();
}

Json optional_json(auto const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

}

// Joins the stored records with the transfers now running, since a running download's progress
// comes from the network side and not from its record.
Json Shell::download_list(std::string_view app_id)
{
    Json list = Json::array();
    auto records = m_store.list_downloads(app_id, listed_downloads);
    // A store failure reads as an empty list, so the panel still gets an array.
    if (!records) {
        return list;
    }
    // Taken once, so all rows are compared with the same set of running downloads.
    auto const active = m_net->active_downloads();
    for (auto const& record : *records) {
        auto live = std::ranges::find(active, record.download_id, &ActiveDownloadView::download_id);
        std::int64_t received = 0;
        Json total = optional_json(record.total_size);
        if (live != active.end()) {
            received = static_cast<std::int64_t>(live->received);
            // A live total of zero does not replace the stored one: with 1000 stored and a live
            // 400 of 0, the row shows 400 of 1000.
            if (live->total > 0) {
                total = live->total;
            }
        } else if (record.size) {
            received = *record.size;
        } else {
            // Neither running nor of known size: what is kept for a resume is what was received,
            // with a negative value shown as 0.
            received = std::max<std::int64_t>(0, record.resume_from);
        }
        Json sha8 = nullptr;
        if (record.sha256) {
            // A stored hash shorter than eight characters would come through whole, as substr
            // stops at the end.
            sha8 = record.sha256->substr(0, 8);
        }
        list.push_back(
            { { "download_id", record.download_id }, { "rel_path", record.rel_path }, { "host", record.url_host },
                { "path", record.url_path }, { "status", record.status }, { "kind", optional_json(record.kind) },
                { "mime", optional_json(record.mime) }, { "size", optional_json(record.size) }, { "total", total },
                { "received", received }, { "resume_from", record.resume_from }, { "resumable", resumable(record) },
                { "sha8", sha8 }, { "created_at", record.created_at }, { "error", optional_json(record.error) } });
    }
    return list;
}

namespace {

// The download named by the arguments, which must belong to `app_id`.
Result<DownloadRecord> owned_download(Store& store, Json const& args)
{
    auto app_id = TRY(required_string(args, "app_id"));
    auto download_id = TRY(required_string(args, "download_id"));
    // The store's answer has two layers: a failed read is an I/O error, while a successful read
    // that holds nothing means there is no such record.
    auto record = store.get_download(download_id);
    if (!record) {
        return Error::io(record.error().message);
    }
    if (!*record) {
        return Error { ErrorCode::enoent, "下载记录不存在", {}, {} };
    }
    // Checked here so that both reveal and delete refuse an id belonging to another app before
    // touching files.
    if ((*record)->app_id != app_id) {
        return Error { ErrorCode::eperm, "下载记录不属于该应用", {}, {} };
    }
    return std::move(**record);
}

// The download's own grant (of the record's app), or none when it is gone or unreadable.
std::optional<DirGrant> grant_of(Store& store, DownloadRecord const& record)
{
    auto grant = store.get_grant(record.grant_id);
    // The app is compared too, so a record that points at another app's grant gives no access to
    // that directory.
    if (!grant || !*grant || (*grant)->app_id != record.app_id) {
        return std::nullopt;
    }
    return std::move(**grant);
}

}

void Shell::register_download_commands()
{
    m_commands.add("apps.downloads", [this](Json const& args) -> Result<Json> {
        auto app_id = TRY(required_string(args, "app_id"));
        return Json { { "downloads", download_list(app_id) } };
    });

    m_commands.add("dl.reveal", [this](Json const& args) -> Result<Json> {
        auto record = TRY(owned_download(m_store, args));
        auto grant = grant_of(m_store, record);
        // Stays empty both when the grant is gone and when its base directory cannot be found; the
        // panel hears the same error for either.
        std::optional<std::filesystem::path> path;
        if (grant) {
            if (auto base = grant_base_directory(*grant, m_data_root.path())) {
                path = *base / record.rel_path;
            }
        }
        if (!path) {
            return Error { ErrorCode::enoent, "文件路径不可用", {}, {} };
        }
        std::error_code ec;
        // The error_code form does not throw; a path that cannot be examined counts as missing.
        if (!std::filesystem::exists(*path, ec)) {
            return Error { ErrorCode::enoent, "文件已被删除", {}, {} };
        }
        if (auto shown = m_platform.show_item(*path); !shown) {
            return Error::io("打开资源管理器失败：" + shown.error().message);
        }
        return ok_result();
    });

    m_commands.add("dl.delete", [this](Json const& args) -> Result<Json> {
        auto record = TRY(owned_download(m_store, args));
        // A running download is only cancelled: the command ends here and deletes neither the
        // record nor a file itself.
        if (m_net->cancel_download(record.download_id)) {
            return Json { { "ok", true }, { "cancelled", true } };
        }
        // The file goes through a handle on its grant's directory, so a link planted on the way
        // cannot lead the delete out of the grant.
        if (auto grant = grant_of(m_store, record)) {
            // The resolver searches a list, so this download's single grant is wrapped in one.
            // Without a grant the file steps are skipped and the record is still deleted.
            auto grants = std::vector<DirGrant> { *grant };
            auto file = resolve_grant(grants, m_data_root.path(), grant->grant_id, std::string_view(record.rel_path));
            // A missing file is fine, as there is nothing left to remove. Other failures stop
            // before the record is deleted, so the user can try again.
            if (!file && file.error().code != ErrorCode::enoent) {
                return Error::io("删除文件失败：" + file.error().message);
            }
            // Only a completed download owns the file at its name: a paused or failed one never
            // wrote there, and the file there may be a later download's or the user's own.
            if (file && !file->rel.empty() && record.status == download_status::done) {
                // ENOENT means the file vanished between the lookup and the unlink, which is the
                // wanted result.
                if (auto removed = file->dir.unlink_file(file->rel); !removed && removed.error() != ENOENT) {
                    return Error::io("删除文件失败：" + sandbox_error_text(removed.error()));
                }
            }
            // A running download that took over this partial file keeps it.
            auto const active = m_net->active_downloads();
            // Compares the app and the target path, not the download id, because the download that
            // took over may run under another record.
            bool taken_over = std::ranges::any_of(active, [&](ActiveDownloadView const& view) {
                return view.app_id == record.app_id && view.rel == record.rel_path;
            });
            if (record.tmp_rel && !taken_over) {
                auto partial
                    = resolve_grant(grants, m_data_root.path(), grant->grant_id, std::string_view(*record.tmp_rel));
                // Removing the partial file is best effort: a failure here does not keep the
                // record alive.
                if (partial && !partial->rel.empty()) {
                    (void)partial->dir.unlink_file(partial->rel);
                }
            }
        }
        // The record goes last, since it holds the paths and the grant id the steps above depend
        // on.
        if (auto deleted = m_store.delete_download(record.download_id); !deleted) {
            return Error::io(deleted.error().message);
        }
        // Only the first eight characters of the id are logged, and only after the delete has
        // succeeded.
        m_audit.write(
            "dl.delete", record.app_id, Json { { "download_id", record.download_id.substr(0, 8) }, { "by", "panel" } });
        return ok_result();
    });
}

}
