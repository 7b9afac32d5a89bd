/*
 * Installs an app in two steps: a worker fetches the manifest, then the user's approval turns it
 * into folders, a stored app, permissions and directory grants. Between the two, the preview waits
 * in the single pending slot, which a commit empties and a cancel drops. A fetched manifest whose
 * app is already stored goes to the update path instead, and an update awaiting approval is
 * committed through the same command. Workers touch no members: they own copies and post their
 * outcome back to the main thread.
 */
#include "shell/install_flow.h"

#include "capability/dir_capabilities.h"
#include "core/permissions.h"
#include "manifest/discovery_client.h"
#include "manifest/install_url.h"
#include "net/http_client.h"
#include "os/files.h"
#include "panel/dispatcher.h"
#include "util/ids.h"
#include "util/path_rules.h"
#include "util/text.h"

#include <algorithm>
#include <thread>

namespace nimbrel {

namespace {

// Exactly this many are accepted; one more refuses the whole request, not just the surplus.
inline constexpr std::size_t max_requested_dirs = 8;

// The app a manifest describes: its origin and its `id` as written (empty when it has none).
std::string install_app_id(InstallPreview const& preview)
{
    return app_id_for(preview.origin, preview.id.value_or(""));
}

// One folder the user asked for: the slug is trimmed but not yet validated as a name, and the mode
// is "ro" or "rw".
struct RequestedDir {
    std::string slug;
    std::string mode;
};

Result<std::vector<RequestedDir>> requested_dirs(Json const& args)
{
    std::vector<RequestedDir> dirs;
    // No list, or something other than an array, means no folders were asked for and is not an
    // error.
    if (!args.is_object() || !args.contains("dirs") || !args["dirs"].is_array()) {
        return dirs;
    }
    Json const& list = args["dirs"];
    if (list.size() > max_requested_dirs) {
        return Error::invalid("一次最多申请 " + std::to_string(max_requested_dirs) + " 个目录");
    }
    for (Json const& entry : list) {
        std::string slug;
        // An entry of the wrong shape leaves the slug empty and so fails just like a blank name.
        if (entry.is_object() && entry.contains("slug") && entry["slug"].is_string()) {
            slug = std::string(trim_white_space(entry["slug"].get_ref<std::string const&>()));
        }
        if (slug.empty()) {
            return Error::invalid("共享目录名不能为空");
        }
        // Only the exact text "ro" gives read-only. " photos " without a mode becomes "photos"
        // with "rw".
        bool const read_only = entry.is_object() && entry.contains("mode") && entry["mode"] == "ro";
        dirs.push_back({ std::move(slug), read_only ? "ro" : "rw" });
    }
    return dirs;
}

// Entries that are not strings are skipped. The names are not checked here; commit grants just
// those the manifest declares.
std::vector<std::string> approved_names(Json const& args)
{
    std::vector<std::string> names;
    if (args.is_object() && args.contains("approved") && args["approved"].is_array()) {
        for (Json const& name : args["approved"]) {
            if (name.is_string()) {
                names.push_back(name.get<std::string>());
            }
        }
    }
    return names;
}

bool contains(std::vector<std::string> const& list, std::string_view name)
{
    return std::ranges::find(list, name) != list.end();
}

}

InstallFlow::InstallFlow(
    Store& store, AuditLog& audit, DataRoot const& data_root, Clock clock, std::string version, InstallContext& context)
    : m_store(store)
    , m_audit(audit)
    , m_data_root(data_root)
    , m_clock(std::move(clock))
    , m_version(std::move(version))
    , m_context(context)
{
}

InstallFlow::~InstallFlow()
{
    // Each worker shares ownership of this flag, so it can still be read after the flow is
    // destroyed.
    m_cancel->store(true);
}

void InstallFlow::register_commands(PanelDispatcher& commands)
{
    commands.add("install.fetch", [this](Json const& args) -> Result<Json> {
        auto const typed = TRY(required_string(args, "url"));
        // The normalized form is used only as a check; the address goes on to the log and the
        // discovery as it was typed.
        if (auto checked = normalize_install_url(typed); !checked) {
            return Error::invalid(checked.error());
        }
        m_audit.write("install.fetch", std::nullopt, Json { { "url", typed } });
        // The command returns at once. The outcome arrives later as an event, and the wrapper
        // decides which event type, so that updates can share start_discovery.
        start_discovery(typed, [](auto outcome) -> ShellEvent { return ManifestFetched { std::move(outcome) }; });
        return Json { { "status", "fetching" } };
    });

    commands.add("install.commit", [this](Json const& args) -> Result<Json> { return commit(args); });

    commands.add("install.cancel", [this](Json const&) -> Result<Json> {
        m_pending.reset();
        m_audit.write("install.cancel", std::nullopt, Json::object());
        return ok_result();
    });

    commands.add("apps.check_update", [this](Json const& args) -> Result<Json> { return check_update(args); });
}

void InstallFlow::start_discovery(
    std::string url, std::function<ShellEvent(std::expected<InstallPreview, std::string>)> wrap)
{
    // Never waited for: the thread owns its copies, stops at the client's next tick once the shell
    // ends, and its answer then goes nowhere.
    std::thread([post = m_context.worker_post(), cancel = m_cancel, url = std::move(url), wrap = std::move(wrap),
                    version = m_version] {
        // Created on the worker and used only there, so no client is shared between threads.
        HttpClient const client = make_discovery_http_client();
        auto outcome
            = discover_manifest(url, discovery_http_get(client, [&cancel] { return cancel->load(); }), version);
        post(wrap(std::move(outcome)));
    }).detach();
}

// Runs when the worker's event comes back, and either reports the error, hands over to the update
// path or stores a new pending install.
void InstallFlow::handle_manifest_fetched(ManifestFetched const& fetched)
{
    if (!fetched.outcome) {
        m_audit.write("install.error", std::nullopt, Json { { "message", fetched.outcome.error() } });
        m_context.push("onInstallError", { fetched.outcome.error() });
        return;
    }
    InstallPreview const& preview = *fetched.outcome;
    // A store failure here counts as not installed; the commit looks again.
    std::string const app_id = install_app_id(preview);
    if (auto existing = m_store.get_app(app_id); existing && *existing) {
        compare_update(app_id, preview);
        return;
    }
    // Replaces an install already waiting, so approval applies to the latest manifest. The empty
    // target marks a new app.
    m_pending = PendingInstall { preview, std::nullopt };
    m_context.push("onManifest", { Json::parse(preview_json(preview)) });
}

// Turns the pending install into a stored app, or applies the pending update. It works from the
// preview held here, so the page supplies only approvals and folders, never the manifest.
Result<Json> InstallFlow::commit(Json const& args)
{
    auto const approved = approved_names(args);
    // Read before the pending install is taken, so a bad folder list leaves it in place and the
    // user can correct the request.
    auto const dirs = TRY(requested_dirs(args));
    if (!m_pending) {
        return Error::invalid("没有待审批的安装");
    }
    // Taken out and cleared before anything can fail, so one approval is used at most once; after
    // a later failure the manifest has to be fetched again.
    InstallPreview const preview = std::move(m_pending->preview);
    std::optional<std::string> const target = std::move(m_pending->target_app);
    m_pending.reset();

    // An update uses the approvals only; the requested folders play no part in it.
    if (target) {
        if (auto applied = apply_manifest_update(*target, preview, approved); !applied) {
            return Error::io(applied.error().message);
        }
        m_context.push("onInstalled", { *target });
        return Json { { "app_id", *target } };
    }

    std::string const app_id = install_app_id(preview);
    auto existing = m_store.get_app(app_id);
    if (!existing) {
        return Error::io(existing.error().message);
    }
    // Looked up again because the app may have been stored since the fetch. The cleanup below also
    // depends on it: it deletes the app's record and folder, which must not belong to an earlier
    // install.
    if (*existing) {
        return Error::io("该应用已安装");
    }
    // The permission has to be both declared by the manifest and approved by the user before any
    // folder is shared.
    if (!dirs.empty()
        && !(contains(preview.declared_perms, "fs.dir.request") && contains(approved, "fs.dir.request"))) {
        return Error::io("未批准 fs.dir.request 权限，不能创建申请目录");
    }

    // From here on a failure takes back everything written so far.
    auto const steps = [&]() -> Result<void> {
        TRY(os::create_private_directories(m_data_root.app_data(app_id)));
        TRY(os::create_private_directories(m_data_root.app(app_id) / "tmp"));
        std::optional<std::string> icon_path;
        if (preview.icon_bytes) {
            auto const file = m_data_root.app(app_id) / ("icon." + preview.icon_ext.value_or("png"));
            // A missing icon is no reason to refuse the app: the panel shows the placeholder.
            if (os::write_file_atomically(file, *preview.icon_bytes)) {
                // Recorded only after a successful write, so the stored path does not name an icon
                // that was never saved.
                icon_path = std::filesystem::absolute(file).string();
            }
        }
        // The app goes in before the permissions and grants that carry its id. A clock reading
        // below zero is stored as 0.
        TRY(m_store.insert_app(AppRecord { .app_id = app_id,
            .origin = preview.origin,
            .start_url = preview.start_url,
            .name = preview.name,
            .icon_path = icon_path,
            .manifest_snapshot = preview.manifest_text,
            .manifest_hash = preview.manifest_hash,
            .declared_perms = preview.declared_perms,
            .declared_hosts = preview.net_hosts,
            .created_at = std::max<std::int64_t>(m_clock(), 0) }));
        // Baseline permissions are granted without being in the approved list.
        for (auto const& permission : permission_table()) {
            if (permission.baseline) {
                TRY(m_store.set_permission(app_id, permission.name, PermissionChange::grant));
            }
        }
        // An approved name that the manifest does not declare is ignored: with "a" and "b"
        // approved but only "a" declared, this loop grants just "a".
        for (auto const& name : approved) {
            if (contains(preview.declared_perms, name)) {
                TRY(m_store.set_permission(app_id, name, PermissionChange::grant));
            }
        }
        // The app's own data folder gets a grant like a shared one, pointing at the directory
        // created at the start of these steps.
        TRY(m_store.insert_grant(DirGrant { .grant_id = new_identifier(),
            .app_id = app_id,
            .label = app_id,
            .rel_path = "apps/" + app_id + "/data",
            .mode = "rw",
            .source = "own" }));
        for (auto const& dir : dirs) {
            // A bad name is found only at this point and fails the whole install, including
            // folders handled earlier in the loop.
            auto const name = validate_dir_name(dir.slug);
            if (!name) {
                return Error::invalid(name.error());
            }
            // Owner-only like the rest of the tree; an existing folder keeps its mode.
            TRY(os::create_private_directories(m_data_root.shared(*name)));
            auto shared = TRY(create_shared_grant(m_store, m_data_root.path(), app_id, *name, dir.mode));
            // False when the grant was already there, so the audit records only additions.
            if (shared.created) {
                m_audit.write("dir.add", app_id,
                    { { "grant_id", shared.grant.grant_id }, { "rel_path", shared.grant.rel_path },
                        { "mode", shared.grant.mode } });
            }
        }
        return {};
    };
    if (auto done = steps(); !done) {
        (void)m_store.delete_app(app_id);
        // Errors of the cleanup are ignored, so the panel hears what made the install fail.
        std::error_code ignored;
        std::filesystem::remove_all(m_data_root.app(app_id), ignored);
        return Error::io(done.error().message);
    }

    Json slugs = Json::array();
    for (auto const& dir : dirs) {
        slugs.push_back(dir.slug);
    }
    // Written only once every step has succeeded; a failed install leaves no commit entry.
    m_audit.write("install.commit", app_id,
        { { "name", preview.name }, { "origin", preview.origin }, { "declared_perms", preview.declared_perms },
            { "declared_hosts", preview.net_hosts }, { "granted_perms", approved }, { "dirs", slugs } });
    // The running side and the launcher are brought up to date before the panel hears that the app
    // is installed.
    m_context.grants_changed(app_id);
    m_context.update_launcher(app_id);
    m_context.push("onInstalled", { app_id });
    return Json { { "app_id", app_id } };
}

}
