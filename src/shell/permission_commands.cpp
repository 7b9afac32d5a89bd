// The panel's management of an installed app: its permission view, granting and revoking,
// directory grants, approved hosts and download kinds, hotkeys, and the app's cache.

#include "capability/app_cache.h"
#include "capability/dir_capabilities.h"
#include "core/permissions.h"
#include "os/files.h"
#include "panel/dispatcher.h"
#include "shell/shell.h"
#include "util/ids.h"
#include "util/path_rules.h"

#include <algorithm>
#include <filesystem>

namespace nimbrel {

namespace {

bool contains(std::vector<std::string> const& list, std::string_view item)
{
    return std::ranges::find(list, item) != list.end();
}

// Keeps only the message and reports an io error, whatever code the store gave, so callers cannot
// tell store errors apart by code.
Error store_failure(Error const& e)
{
    return Error::io(e.message);
}

// Revoking one of these ends the app's downloads: they need the network or write into a grant
// that may just have gone.
constexpr std::string_view download_permissions[]
    = { "net.fetch", "net.download", "fs.dir.request", "fs.dir.external" };

Json string_array(std::vector<std::string> const& list)
{
    // Starts as an explicit array so that an empty list becomes [] and not null.
    Json array = Json::array();
    for (auto const& item : list) {
        array.push_back(item);
    }
    return array;
}

// Only external grants are tested for staleness: one is stale when it has no host path or the path
// is not a directory now. A grant below the data root is always listed as not stale here, while
// apps_check_dir does look at the disk for it.
Json dir_entry(DirGrant const& grant, std::filesystem::path const& data_root)
{
    Json display = nullptr;
    bool stale = false;
    if (grant.root_kind == "external") {
        std::error_code ec;
        // The error code overload keeps an unreadable path from throwing; it simply counts as not
        // a directory.
        stale = !grant.host_root || !std::filesystem::is_directory(*grant.host_root, ec);
        if (grant.host_root) {
            display = *grant.host_root;
        }
    } else {
        display = (data_root / grant.rel_path).string();
    }
    return Json { { "display_path", display }, { "grant_id", grant.grant_id }, { "label", grant.label },
        { "mode", grant.mode }, { "root_kind", grant.root_kind }, { "source", grant.source }, { "stale", stale } };
}

// Unpacks a capability result into the form the panel commands return. An outcome that holds
// neither a value nor an error is reported as an io error.
Result<Json> outcome_result(CapabilityOutcome outcome)
{
    if (auto* value = std::get_if<Json>(&outcome)) {
        return std::move(*value);
    }
    if (auto* error = std::get_if<Error>(&outcome)) {
        return std::move(*error);
    }
    return Error::io("未知结果");
}

// An app id that names a directory: anything but 16 lower-case hex digits is refused before it
// reaches a path.
Result<std::string> path_app_id(Json const& args)
{
    auto id = TRY(required_string(args, "app_id"));
    if (!is_app_id(id)) {
        return Error::invalid("无效的 app_id");
    }
    return id;
}

}

// Gathers everything the panel shows about one app. The first store read that fails ends the call
// with an error, so the page never gets a view with some store lists silently missing.
Result<Json> Shell::permission_view(std::string const& app_id)
{
    auto const app = m_store.get_app(app_id);
    if (!app) {
        return store_failure(app.error());
    }
    // Two levels are tested: the read itself may fail, or it may succeed and find no app. Only the
    // second gives enoent.
    if (!*app) {
        return Error { ErrorCode::enoent, "应用不存在", {}, {} };
    }
    AppRecord const& record = **app;
    auto const granted = m_store.list_permissions(app_id);
    if (!granted) {
        return store_failure(granted.error());
    }

    Json perms = Json::array();
    for (auto const& permission : permission_table()) {
        std::string const name(permission.name);
        // A baseline permission counts as declared even if the app's list omits it, while granted
        // comes from the store alone. One that is neither listed nor stored therefore shows
        // declared true and granted false.
        perms.push_back(Json { { "baseline", permission.baseline },
            { "declared", permission.baseline || contains(record.declared_perms, name) },
            { "desc", std::string(permission.description) }, { "family", std::string(permission.family) },
            { "granted", contains(*granted, name) }, { "perm", name } });
    }
    Json families = Json::array();
    for (auto const& family : family_table()) {
        // The "other" family gets no entry here, though a permission above may still name it, so a
        // reader of the view has to cope with a family that has no label.
        if (family.id != "other") {
            families.push_back(Json { { "id", std::string(family.id) }, { "label", std::string(family.label) } });
        }
    }

    auto const grants = m_store.list_grants(app_id);
    if (!grants) {
        return store_failure(grants.error());
    }
    Json dirs = Json::array();
    for (auto const& grant : *grants) {
        dirs.push_back(dir_entry(grant, m_data_root.path()));
    }

    auto hotkeys = hotkey_views(*m_hotkey_context, app_id);
    if (!hotkeys) {
        return store_failure(hotkeys.error());
    }
    auto const hosts = m_store.list_hosts(app_id);
    if (!hosts) {
        return store_failure(hosts.error());
    }
    Json net_hosts = Json::array();
    for (auto const& host : *hosts) {
        net_hosts.push_back(Json { { "approved_at", host.approved_at }, { "host", host.host }, { "port", host.port },
            { "scheme", host.scheme } });
    }
    auto const types = m_store.list_types(app_id);
    if (!types) {
        return store_failure(types.error());
    }
    Json net_types = Json::array();
    for (auto const& type : *types) {
        net_types.push_back(Json { { "approved_at", type.approved_at }, { "kind", type.kind } });
    }
    auto approvals = m_store.list_service_approvals(app_id);
    if (!approvals) {
        return store_failure(approvals.error());
    }
    // Sorting by id makes the order of the services independent of the order in which the store
    // returns them.
    std::ranges::sort(*approvals, {}, &SvcApproval::service_id);
    Json services = Json::array();
    for (auto const& approval : *approvals) {
        // The hook is optional; without it each service is shown as not running.
        bool const running = m_service_running && m_service_running(app_id, approval.service_id);
        services.push_back(Json { { "approved_at", approval.approved_at }, { "id", approval.service_id },
            { "installed", true }, { "running", running } });
    }

    // The download list belongs to the network feature; without it there is none.
    Json downloads = Json::array();
    if (m_commands.has("apps.downloads")) {
        // The list is fetched through the command registry. A failed call or an answer of another
        // shape leaves the array empty instead of failing the whole view.
        if (auto listed = m_commands.dispatch("apps.downloads", Json { { "app_id", app_id } });
            listed && listed->is_object() && listed->contains("downloads") && (*listed)["downloads"].is_array()) {
            downloads = std::move((*listed)["downloads"]);
        }
    }

    // The cache is measured only for a well-formed app id, because the id names a directory; any
    // other id reports 0 bytes.
    return Json {
        { "app",
            { { "app_id", record.app_id }, { "declared_hosts", string_array(record.declared_hosts) },
                { "declared_perms", string_array(record.declared_perms) }, { "name", record.name },
                { "origin", record.origin }, { "start_url", record.start_url } } },
        { "cache_bytes", is_app_id(app_id) ? cache_usage(m_data_root.path(), app_id) : 0 },
        { "dirs", std::move(dirs) },
        { "downloads", std::move(downloads) },
        { "hotkeys", std::move(*hotkeys) },
        { "net_hosts", std::move(net_hosts) },
        { "net_types", std::move(net_types) },
        { "perm_families", std::move(families) },
        { "perms", std::move(perms) },
        { "running", m_runtime->app_window(app_id) != nullptr },
        { "services", std::move(services) },
        { "windows", m_runtime->window_list(app_id) },
    };
}

// Brings the running app into line with permissions already removed from the store, so it must be
// called after the store has changed. The grants are refreshed even for an empty list; the
// remaining steps depend on which names it holds.
void Shell::after_revocation(std::string const& app_id, std::vector<std::string> const& revoked)
{
    m_runtime->refresh_grants(app_id);
    if (revoked.empty()) {
        return;
    }
    if (contains(revoked, "win.overlay")) {
        m_overlay_manager->close_all(app_id, "perm-revoked");
    }
    if (contains(revoked, "hotkey.global")) {
        unregister_app_hotkeys(*m_hotkey_context, app_id);
    }
    // One match is enough and leads to one call: revoking both net.fetch and net.download together
    // cancels the app's downloads once. The hook may be unset, in which case nothing is cancelled.
    if (m_cancel_downloads
        && std::ranges::any_of(download_permissions, [&](std::string_view p) { return contains(revoked, p); })) {
        m_cancel_downloads(app_id);
    }
    // A helper the user no longer allows does not keep running until the app closes.
    if (m_stop_services && contains(revoked, "svc.local")) {
        m_stop_services(app_id);
    }
}

Result<Json> Shell::apps_perms(Json const& args)
{
    auto const id = TRY(required_string(args, "app_id"));
    return permission_view(id);
}

// Changes one permission in a fixed order: check the request, store the change, remove folder
// grants that depended on it, write the audit entry, then update the running app. A refused
// request leaves the store untouched.
Result<Json> Shell::apps_set_perm(Json const& args)
{
    auto const id = TRY(required_string(args, "app_id"));
    auto const perm = TRY(required_string(args, "perm"));
    bool const granted = flag_argument(args, "granted");
    auto const app = m_store.get_app(id);
    if (!app) {
        return store_failure(app.error());
    }
    if (!*app) {
        return Error::io("应用不存在");
    }
    bool const baseline = is_baseline_permission(perm);
    // This applies to both directions: a permission that is neither baseline nor declared can be
    // neither granted nor revoked here.
    if (!baseline && !contains((*app)->declared_perms, perm)) {
        return Error::io("权限未在 manifest 中声明，无法授予: " + perm);
    }
    if (baseline && !granted) {
        return Error::io("基线权限不可撤销: " + perm);
    }
    // The permission is stored before its folder grants are removed, so an error further down
    // returns with the revocation already in the store.
    if (auto stored = m_store.set_permission(id, perm, granted ? PermissionChange::grant : PermissionChange::revoke);
        !stored) {
        return store_failure(stored.error());
    }
    if (!granted && (perm == "fs.dir.request" || perm == "fs.dir.external")) {
        auto const grants = m_store.list_grants(id);
        if (!grants) {
            return store_failure(grants.error());
        }
        bool const external = perm == "fs.dir.external";
        for (auto const& grant : *grants) {
            // Revoking fs.dir.external removes grants whose root kind is external; revoking
            // fs.dir.request removes those whose source is "request". A grant below the data root
            // with source "own" matches neither and survives both.
            if (external ? grant.root_kind != "external" : grant.source != "request") {
                continue;
            }
            // The media handles are found by grant id, so they go first; in the other order a
            // failure between the two steps would leave handles naming a grant that no longer
            // exists.
            if (auto deleted = m_store.delete_media_handles_of_grant(grant.grant_id); !deleted) {
                return store_failure(deleted.error());
            }
            if (auto deleted = m_store.delete_grant(grant.grant_id); !deleted) {
                return store_failure(deleted.error());
            }
            if (external) {
                m_audit.write("dir.revoke", id, { { "grant_id", grant.grant_id }, { "reason", "perm-revoked" } });
            } else {
                m_audit.write("dir.remove", id,
                    { { "grant_id", grant.grant_id }, { "reason", "perm-revoked" }, { "rel_path", grant.rel_path } });
            }
        }
        // Losing external access drops all media handles of the app, not just those tied to the
        // grants removed above.
        if (external) {
            if (auto deleted = m_store.delete_media_handles_of_app(id); !deleted) {
                return store_failure(deleted.error());
            }
        }
    }
    // Written only once the store holds the whole change, so a call that failed earlier leaves no
    // perm.grant or perm.revoke entry.
    m_audit.write(granted ? "perm.grant" : "perm.revoke", id, Json { { "perm", perm } });
    if (granted) {
        m_runtime->refresh_grants(id);
        // Bindings kept while the grant was gone count again at once in an open app.
        if (perm == "hotkey.global" && m_runtime->app_window(id)) {
            register_app_hotkeys(*m_hotkey_context, id);
        }
    } else {
        after_revocation(id, { perm });
    }
    return ok_result();
}

// Takes away each permission that is not baseline, then folder grants, approved hosts, download
// kinds and media handles. It stops at the first store error, and what was revoked up to then
// stays revoked.
Result<Json> Shell::apps_revoke_all(Json const& args)
{
    auto const id = TRY(required_string(args, "app_id"));
    std::vector<std::string> revoked;
    for (auto const& permission : permission_table()) {
        if (permission.baseline) {
            continue;
        }
        if (auto done = m_store.set_permission(id, permission.name, PermissionChange::revoke); !done) {
            return store_failure(done.error());
        }
        // The name is added whether or not the app held the permission, so after_revocation later
        // sees the full list and runs each of its shutdown steps.
        revoked.emplace_back(permission.name);
    }
    auto const grants = m_store.list_grants(id);
    if (!grants) {
        return store_failure(grants.error());
    }
    for (auto const& grant : *grants) {
        // Grants with source "own" are kept, just as they are not matched by source when
        // apps_set_perm revokes fs.dir.request.
        if (grant.source == "own") {
            continue;
        }
        if (auto deleted = m_store.delete_grant(grant.grant_id); !deleted) {
            return store_failure(deleted.error());
        }
    }
    auto const hosts = m_store.list_hosts(id);
    if (!hosts) {
        return store_failure(hosts.error());
    }
    for (auto const& host : *hosts) {
        // An approval is identified by host, port and scheme together, so one host approved on two
        // ports takes two passes of this loop.
        if (auto deleted = m_store.revoke_host(id, host.host, host.port, host.scheme); !deleted) {
            return store_failure(deleted.error());
        }
    }
    auto const types = m_store.list_types(id);
    if (!types) {
        return store_failure(types.error());
    }
    for (auto const& type : *types) {
        if (auto deleted = m_store.revoke_type(id, type.kind); !deleted) {
            return store_failure(deleted.error());
        }
    }
    // One call covers the whole app, which is why the grant loop above does not delete handles
    // grant by grant.
    if (auto deleted = m_store.delete_media_handles_of_app(id); !deleted) {
        return store_failure(deleted.error());
    }
    m_audit.write("perm.revoke_all", id, Json::object());
    // Comes last so that the refresh reads the store after all removals.
    after_revocation(id, revoked);
    return ok_result();
}

// Adds a folder below the data root for an app that holds fs.dir.request. The label must be unused
// and the name valid before anything is created on disk.
Result<Json> Shell::apps_add_dir(Json const& args)
{
    auto const id = TRY(required_string(args, "app_id"));
    auto const slug = TRY(required_string(args, "slug"));
    auto const holds = m_store.has_permission(id, "fs.dir.request");
    if (!holds) {
        return store_failure(holds.error());
    }
    if (!*holds) {
        return Error::io("该应用未获得 fs.dir.request 权限");
    }
    auto const existing = m_store.get_grant_by_label(id, slug);
    if (!existing) {
        return store_failure(existing.error());
    }
    if (*existing) {
        return Error::io("目录已存在: " + slug);
    }
    // Only the exact string "ro" gives a read-only grant; a missing mode or any other value
    // becomes "rw".
    std::string const mode = args.is_object() && args.contains("mode") && args["mode"] == "ro" ? "ro" : "rw";
    // Has to pass before the name is used to build a path; a rejected slug creates neither folder
    // nor grant.
    auto const name = validate_dir_name(slug);
    if (!name) {
        return Error::io(name.error());
    }
    // Owner-only like the rest of the tree; an existing folder keeps its mode.
    if (auto made = os::create_private_directories(m_data_root.shared(*name)); !made) {
        return Error::io(made.error().message);
    }
    // The folder is made before the grant, so a stored grant starts with an existing directory. If
    // storing fails, the folder remains.
    auto shared = create_shared_grant(m_store, m_data_root.path(), id, *name, mode);
    if (!shared) {
        return Error::io(shared.error().message);
    }
    m_audit.write("dir.add", id,
        { { "grant_id", shared->grant.grant_id }, { "mode", shared->grant.mode },
            { "rel_path", shared->grant.rel_path } });
    return Json { { "grant_id", shared->grant.grant_id } };
}

Result<Json> Shell::apps_remove_dir(Json const& args)
{
    auto const grant_id = TRY(required_string(args, "grant_id"));
    // The caller sends only a grant id, so the owning app is looked up before the deletion;
    // afterwards the store could no longer tell whose grant it was.
    auto const all = m_store.list_all_grants();
    if (!all) {
        return store_failure(all.error());
    }
    // The iterator points into the list read above, not into the store, so it stays usable after
    // the grant is deleted.
    auto const found = std::ranges::find(*all, grant_id, &DirGrant::grant_id);
    if (auto deleted = m_store.delete_media_handles_of_grant(grant_id); !deleted) {
        return store_failure(deleted.error());
    }
    if (auto deleted = m_store.delete_grant(grant_id); !deleted) {
        return store_failure(deleted.error());
    }
    // An id that matches no grant still gets an ok result if the deletions succeed, but there is
    // no app to audit or refresh.
    if (found != all->end()) {
        m_audit.write("dir.revoke", found->app_id, { { "grant_id", grant_id }, { "rel_path", found->rel_path } });
        // Downloads into the grant stop: the refresh finds their grant gone.
        m_runtime->refresh_grants(found->app_id);
    }
    return ok_result();
}

// Looks at the disk at the time of the call and stores nothing. The fields ok and stale are always
// opposites.
Result<Json> Shell::apps_check_dir(Json const& args)
{
    auto const grant_id = TRY(required_string(args, "grant_id"));
    auto const grant = m_store.get_grant(grant_id);
    if (!grant) {
        return store_failure(grant.error());
    }
    if (!*grant) {
        return Error { ErrorCode::enoent, "目录授权不存在", {}, {} };
    }
    bool const external = (*grant)->root_kind == "external";
    std::error_code ec;
    // An external grant without a host path fails before the disk is touched. Errors go into ec,
    // so an inaccessible directory gives false instead of an exception.
    bool const ok = external ? (*grant)->host_root && std::filesystem::is_directory(*(*grant)->host_root, ec)
                             : std::filesystem::is_directory(m_data_root.path() / (*grant)->rel_path, ec);
    return Json { { "ok", ok }, { "root_kind", external ? "external" : "data_root" }, { "stale", !ok } };
}

Result<Json> Shell::apps_net_revoke(Json const& args)
{
    auto const id = TRY(required_string(args, "app_id"));
    auto const host = TRY(required_string(args, "host"));
    // A missing port becomes JSON null, which fails the integer test below. The number 443 passes
    // that test, while the string "443" and the float 443.5 do not.
    Json const port = args.is_object() && args.contains("port") ? args["port"] : Json();
    // Approved ports are 16-bit; anything else names no approval.
    if (!port.is_number_integer() || (!port.is_number_unsigned() && port.get<std::int64_t>() < 0)
        || port.get<std::int64_t>() > 65535) {
        return Error::invalid("缺少 port");
    }
    auto const scheme = TRY(required_string(args, "scheme"));
    auto const number = port.get<std::int64_t>();
    if (auto deleted = m_store.revoke_host(id, host, number, scheme); !deleted) {
        return store_failure(deleted.error());
    }
    m_audit.write("net.host.revoke", id, { { "host", host }, { "port", number }, { "scheme", scheme } });
    return ok_result();
}

// A download kind is approved for an app as a whole, so app id and kind are enough to name the
// approval; no host is involved.
Result<Json> Shell::apps_net_type_revoke(Json const& args)
{
    auto const id = TRY(required_string(args, "app_id"));
    auto const kind = TRY(required_string(args, "kind"));
    if (auto deleted = m_store.revoke_type(id, kind); !deleted) {
        return store_failure(deleted.error());
    }
    m_audit.write("net.type.revoke", id, { { "kind", kind } });
    return ok_result();
}

// Returns the same views that permission_view places under "hotkeys", for a caller that needs only
// the bindings.
Result<Json> Shell::apps_hotkeys(Json const& args)
{
    auto const id = TRY(required_string(args, "app_id"));
    auto views = hotkey_views(*m_hotkey_context, id);
    if (!views) {
        return store_failure(views.error());
    }
    return Json { { "bindings", std::move(*views) } };
}

// Checks the stored permission first, then passes the request to hotkey_bind in the app's name
// with the label "main".
Result<Json> Shell::apps_bind_hotkey(Json const& args)
{
    auto const id = TRY(required_string(args, "app_id"));
    auto const holds = m_store.has_permission(id, "hotkey.global");
    if (!holds) {
        return store_failure(holds.error());
    }
    if (!*holds) {
        return Error { ErrorCode::eperm, "该应用未获得 hotkey.global 权限", {}, {} };
    }
    auto const accelerator = TRY(required_string(args, "accelerator"));
    auto const action = TRY(required_string(args, "action"));
    // A fresh object is built, so only the accelerator, the action and a title that is a string
    // get through; other fields sent by the page are dropped.
    Json bind_args { { "accelerator", accelerator }, { "action", action } };
    if (args.contains("title") && args["title"].is_string()) {
        bind_args["title"] = args["title"];
    }
    return outcome_result(hotkey_bind(*m_hotkey_context, CapabilityCall { id, "main", {}, std::move(bind_args) }));
}

// Unlike binding, this method does not ask for hotkey.global before passing the request on.
Result<Json> Shell::apps_unbind_hotkey(Json const& args)
{
    auto const id = TRY(required_string(args, "app_id"));
    Json unbind_args = Json::object();
    // The value is forwarded with whatever type it has, and left out when absent, so hotkey_unbind
    // decides what either case means.
    if (args.contains("binding_id")) {
        unbind_args["binding_id"] = args["binding_id"];
    }
    return outcome_result(hotkey_unbind(*m_hotkey_context, CapabilityCall { id, "main", {}, unbind_args }));
}

// Stores the flag first, then adjusts the live key. Once the flag is stored the call returns ok,
// even if no key could be registered.
Result<Json> Shell::apps_set_hotkey_enabled(Json const& args)
{
    auto const binding_id = TRY(required_string(args, "binding_id"));
    bool const enabled = flag_argument(args, "enabled");
    if (auto stored = m_store.set_binding_enabled(binding_id, enabled); !stored) {
        return store_failure(stored.error());
    }
    if (!enabled) {
        // Called without asking whether the binding is registered, so disabling takes the same
        // path for open and closed apps.
        m_app_hotkeys->unregister_binding(binding_id);
        return ok_result();
    }
    auto const binding = m_store.get_binding(binding_id);
    // Nothing is left to do if the binding cannot be read or does not exist, its app has no
    // window, or its key is already live. The order matters: the app id may be read only after
    // both earlier tests have passed.
    if (!binding || !*binding || !m_runtime->app_window((*binding)->app_id)
        || m_app_hotkeys->is_registered(binding_id)) {
        return ok_result();
    }
    // Only an app that still holds the grant gets a live key; a failed grab shows as unregistered.
    if (auto holds = m_store.has_permission((*binding)->app_id, "hotkey.global"); holds && *holds) {
        // A failed registration is only logged; the binding stays enabled in the store.
        if (auto grabbed = m_app_hotkeys->register_binding(**binding); !grabbed) {
            log("注册全局快捷键失败: " + (*binding)->accelerator + ": " + grabbed.error().message);
        }
    }
    return ok_result();
}

Result<Json> Shell::apps_cache_usage(Json const& args)
{
    auto const id = TRY(path_app_id(args));
    return Json { { "bytes", cache_usage(m_data_root.path(), id) } };
}

// Takes one of two routes. With the app's window open it only asks the pages to clear and answers
// deferred true, so the space may not be free yet. Otherwise it deletes the files itself and
// answers deferred false.
Result<Json> Shell::apps_cache_clear(Json const& args)
{
    auto const id = TRY(path_app_id(args));
    if (m_runtime->app_window(id)) {
        // The app empties its own cache: its pages may hold files open or in memory.
        m_runtime->deliver_event(id, "main", "cache.clear", Json::object(), "panel");
        // The overlay hook is optional. When it is set, each overlay label gets the same event as
        // the main window, since overlays are pages of the app too.
        if (m_runtime->overlay_hooks().labels) {
            for (auto const& label : m_runtime->overlay_hooks().labels(id)) {
                m_runtime->deliver_event(id, label, "cache.clear", Json::object(), "panel");
            }
        }
        return Json { { "deferred", true }, { "ok", true } };
    }
    if (auto cleared = clear_cache(m_data_root.path(), id); !cleared) {
        return Error::io("清理缓存失败：" + cleared.error().message);
    }
    // Only the direct route writes this entry; the deferred one returns earlier, before any
    // clearing is known to have happened.
    m_audit.write("cache.clear", id, { { "by", "panel" } });
    return Json { { "deferred", false }, { "ok", true } };
}

// Connects the command names used by the panel to the methods above. A new command needs a row in
// this table, and its method must have the Handler signature.
void Shell::register_permission_commands()
{
    using Handler = Result<Json> (Shell::*)(Json const&);
    static constexpr std::pair<std::string_view, Handler> handlers[] = {
        { "apps.perms", &Shell::apps_perms },
        { "apps.set_perm", &Shell::apps_set_perm },
        { "apps.revoke_all", &Shell::apps_revoke_all },
        { "apps.add_dir", &Shell::apps_add_dir },
        { "apps.remove_dir", &Shell::apps_remove_dir },
        { "apps.check_dir", &Shell::apps_check_dir },
        { "apps.net_revoke", &Shell::apps_net_revoke },
        { "apps.net_type_revoke", &Shell::apps_net_type_revoke },
        { "apps.hotkeys", &Shell::apps_hotkeys },
        { "apps.bind_hotkey", &Shell::apps_bind_hotkey },
        { "apps.unbind_hotkey", &Shell::apps_unbind_hotkey },
        { "apps.set_hotkey_enabled", &Shell::apps_set_hotkey_enabled },
        { "apps.cache_usage", &Shell::apps_cache_usage },
        { "apps.cache_clear", &Shell::apps_cache_clear },
    };
    for (auto const& [name, handler] : handlers) {
        // The lambda copies the method pointer but keeps a plain this, so the registered commands
        // must not be run after the Shell is gone.
        m_commands.add(std::string(name), [this, handler](Json const& args) { return (this->*handler)(args); });
    }
}

}
