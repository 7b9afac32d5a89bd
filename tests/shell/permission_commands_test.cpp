// The panel's management of an installed app on the fake desktop with the real store: the
// permission view, what granting and revoking does to a running app, the refusals, and the cache.

#include "capability/app_cache.h"
#include "panel/channel.h"
#include "shell_fixture.h"
#include "util/ids.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace nimbrel {
namespace {

using testing_support::error_reply;
using testing_support::ok_reply;
using testing_support::TempDir;

// These six optional permissions are what the single test app both declares and holds. SetUp
// stores them with the three baseline permissions, three directory grants, a media handle and the
// network and service approvals. The tests then send panel commands through reply() or answer()
// and compare the outcome with the store, the running app's grants, its overlays and hotkeys, and
// the audit records. The app starts out stopped, so a test that needs live effects calls open()
// first.
std::vector<std::string> const declared { "win.overlay", "hotkey.global", "fs.dir.request", "fs.dir.external",
    "net.download", "svc.local" };

// Holds the ids of what SetUp creates so that a test can say exactly what must survive. The order
// of creation counts: app_id comes before the grants that carry it, and the external grant before
// the media handle that points at it.
struct Management : testing_support::ShellFixture {
    TempDir outside;
    std::string app_id;
    std::string own_grant;
    std::string shared_grant;
    std::string external_grant;
    // One entry per call of the hook, so the length tells how often downloads were cancelled, not
    // just for which app.
    std::vector<std::string> cancelled;
    std::vector<std::string> stopped;

    void SetUp() override
    {
        start();
        // The two hooks only write down the app id; no real download or service is behind them.
        // They are set on the shell, so start() comes first.
        shell->set_download_canceller([this](std::string const& id) { cancelled.push_back(id); });
        shell->set_service_stopper([this](std::string const& id) { stopped.push_back(id); });
        // Of the two approved services only engine counts as running, which gives the view one of
        // each state.
        shell->set_service_running_probe(
            [](std::string_view, std::string_view service) { return service == "engine"; });

        std::string const origin = "https://music.example";
        app_id = app_id_for(origin, "");
        Store& store = shell->store();
        ASSERT_TRUE(store
                        .insert_app(AppRecord { .app_id = app_id,
                            .origin = origin,
                            .start_url = origin + "/app/",
                            .name = "Music",
                            .manifest_snapshot = "{}",
                            .manifest_hash = "h",
                            .declared_perms = declared,
                            .declared_hosts = { "api.music.example" } })
                        .has_value());
        for (auto const* perm : { "window.render", "fs.own", "kv" }) {
            ASSERT_TRUE(store.set_permission(app_id, perm, PermissionChange::grant).has_value());
        }
        // Declared and granted are kept equal, so a test can compare either column of the view
        // with this one list.
        for (auto const& perm : declared) {
            ASSERT_TRUE(store.set_permission(app_id, perm, PermissionChange::grant).has_value());
        }
        // Real folders for the two data_root grants, so that the view shows the own one as not
        // stale and a test can see that revoking leaves shared/music on disk.
        std::filesystem::create_directories(data_root() / "apps" / app_id / "data");
        std::filesystem::create_directories(data_root() / "shared" / "music");
        own_grant = add_grant("own", app_id, "apps/" + app_id + "/data", "data_root", std::nullopt);
        shared_grant = add_grant("request", "music", "shared/music", "data_root", std::nullopt);
        // An external grant has an empty rel_path and carries its absolute folder in host_root,
        // where the two above are relative to the data root.
        external_grant = add_grant("external", "picked", "", "external", outside.path().string());
        // Only the row matters: no a.mp3 is written. It hangs on the external grant, so the handle
        // count shows whether ending that grant takes its handles along.
        ASSERT_TRUE(store
                        .insert_media_handle(MediaHandle { .media_id = new_identifier(),
                            .app_id = app_id,
                            .grant_id = external_grant,
                            .rel_path = "a.mp3",
                            .mime = "audio/mpeg",
                            .size = 1,
                            .created_at = clock,
                            .expires_at = clock + 60'000 })
                        .has_value());
        ASSERT_TRUE(store.approve_host(NetHost { app_id, "192.168.1.5", 8080, "http", 10 }).has_value());
        ASSERT_TRUE(store.approve_type(NetType { app_id, "archive", 11 }).has_value());
        ASSERT_TRUE(store.approve_service(SvcApproval { app_id, "engine", "hash", 12 }).has_value());
        ASSERT_TRUE(store.approve_service(SvcApproval { app_id, "cache", "hash", 13 }).has_value());
    }

    std::string add_grant(std::string source, std::string label, std::string rel, std::string root_kind,
        std::optional<std::string> host_root)
    {
        DirGrant grant { .grant_id = new_identifier(),
            .app_id = app_id,
            .label = std::move(label),
            .rel_path = std::move(rel),
            .mode = "rw",
            .source = std::move(source),
            .root_kind = std::move(root_kind),
            .host_root = std::move(host_root) };
        EXPECT_TRUE(shell->store().insert_grant(grant).has_value());
        return grant.grant_id;
    }

    // The value the reply script resolves with; null for a failure.
    Json answer(std::string const& cmd, Json args)
    {
        std::string const script = reply("r", cmd, std::move(args));
        // The "r" must match the id passed to reply() above, or every answer would count as a
        // failure.
        std::string const prefix = "window.nimbrelHost && window.nimbrelHost._resolve(\"r\", true, ";
        if (!script.starts_with(prefix)) {
            ADD_FAILURE() << script;
            return nullptr;
        }
        // Cuts out the value between the prefix and the 10 characters of the tail. For
        // {"ok":true}, which has 11 characters, the script is the prefix plus 21, and substr takes
        // the 11.
        return Json::parse(
            script.substr(prefix.size(), script.size() - prefix.size() - std::string(", '', '');").size()));
    }

    std::set<std::string> granted()
    {
        auto perms = shell->store().list_permissions(app_id).value();
        return { perms.begin(), perms.end() };
    }

    std::vector<std::string> grant_ids()
    {
        std::vector<std::string> ids;
        // Kept in a local, because looping straight over value() of a temporary result could leave
        // the loop on a list that is already destroyed.
        auto const grants = shell->store().list_grants(app_id).value();
        for (auto const& grant : grants) {
            ids.push_back(grant.grant_id);
        }
        return ids;
    }

    std::size_t audit_mark() { return audit().size(); }
    std::vector<Json> audit_since(std::size_t mark)
    {
        // Records are in the order written, so the first ones up to the mark are skipped: with a
        // mark of 5 and 7 records, the last two come back. The mark must come from audit_mark() in
        // the same test, as it is used as an offset without a check.
        auto all = audit();
        return { all.begin() + static_cast<std::ptrdiff_t>(mark), all.end() };
    }

    FakeWebView* main_view()
    {
        AppWindow* app = shell->runtime().app_window(app_id);
        FakeWindow* window = app ? platform.window(app->window->id()) : nullptr;
        return window ? window->fake_web_view() : nullptr;
    }

    // Calls a capability from the app's main page; returns the reply script.
    std::string call_cap(std::string const& cap, Json args)
    {
        // Needs an open app: main_view() is null otherwise, and it is dereferenced here.
        FakeWebView& view = *main_view();
        view.evaluated.clear();
        // The running window's own token goes with the message, so the call is made in the app's
        // main session.
        view.post_message(Json { { "__nimbrel__", 1 }, { "args", std::move(args) }, { "cap", cap }, { "id", "c" },
            { "token", shell->runtime().app_window(app_id)->token } }
                              .dump());
        settle();
        return view.evaluated.empty() ? std::string {} : view.evaluated.back();
    }

    void open()
    {
        ASSERT_EQ(reply("o", "apps.open", { { "app_id", app_id } }), ok_reply("o", R"({"ok":true})"));
        ASSERT_NE(main_view(), nullptr);
    }
};

TEST_F(Management, ThePermissionViewShowsEverythingTheAppHolds)
{
    // The permission view fetches its downloads through this command, so the test supplies one and
    // checks which arguments it is called with.
    shell->commands().add("apps.downloads", [this](Json const& args) -> Result<Json> {
        EXPECT_EQ(args, (Json { { "app_id", app_id } }));
        return Json { { "downloads", { { { "download_id", "d1" } } } } };
    });
    // Removed before the view is asked for, which makes the external grant stale. The folder is
    // still empty, so a plain remove is enough.
    std::filesystem::remove(outside.path());
    std::filesystem::create_directories(data_root() / "apps" / app_id / "data" / "cache");
    std::ofstream(data_root() / "apps" / app_id / "data" / "cache" / "a.bin") << std::string(300, 'x');

    Json const view = answer("apps.perms", { { "app_id", app_id } });
    EXPECT_EQ(view["app"],
        (Json { { "app_id", app_id }, { "declared_hosts", { "api.music.example" } }, { "declared_perms", declared },
            { "name", "Music" }, { "origin", "https://music.example" },
            { "start_url", "https://music.example/app/" } }));
    // 3 baseline, 6 declared and 5 that the app neither declares nor holds make 14.
    ASSERT_EQ(view["perms"].size(), 14U);
    EXPECT_EQ(view["perms"][0],
        (Json { { "baseline", true }, { "declared", true }, { "desc", "渲染自己的受控窗口" }, { "family", "window" },
            { "granted", true }, { "perm", "window.render" } }));
    std::vector<std::string> names;
    for (auto const& p : view["perms"]) {
        names.push_back(p["perm"]);
        bool const is_declared = std::ranges::find(declared, p["perm"].get<std::string>()) != declared.end();
        // Baseline permissions are skipped, since they can show as declared without being in the
        // list, as window.render does above.
        if (!p["baseline"].get<bool>()) {
            EXPECT_EQ(p["declared"], is_declared) << p;
            EXPECT_EQ(p["granted"], is_declared) << p;
        }
    }
    // The order is the view's own, not that of the declared list, which starts with win.overlay.
    EXPECT_EQ(names,
        (std::vector<std::string> { "window.render", "fs.own", "kv", "fs.dir.request", "fs.dir.external", "win.overlay",
            "hotkey.global", "notify", "clipboard", "window.frameless", "window.topmost", "net.fetch", "net.download",
            "svc.local" }));
    EXPECT_EQ(view["perm_families"],
        Json::parse(
            R"([{"id":"file","label":"文件与目录"},{"id":"window","label":"窗口与浮层"},{"id":"net","label":"网络"},)"
            R"({"id":"input","label":"快捷键"},{"id":"system","label":"系统（通知 / 剪贴板）"},{"id":"svc","label":"本机扩展"}])"));
    ASSERT_EQ(view["dirs"].size(), 3U);
    EXPECT_EQ(view["dirs"][0],
        (Json { { "display_path", (data_root() / "apps" / app_id / "data").string() }, { "grant_id", own_grant },
            { "label", app_id }, { "mode", "rw" }, { "root_kind", "data_root" }, { "source", "own" },
            { "stale", false } }));
    EXPECT_EQ(view["dirs"][1]["display_path"], (data_root() / "shared" / "music").string());
    // The picked folder is gone: shown as stale with its remembered path.
    EXPECT_EQ(view["dirs"][2],
        (Json { { "display_path", outside.path().string() }, { "grant_id", external_grant }, { "label", "picked" },
            { "mode", "rw" }, { "root_kind", "external" }, { "source", "external" }, { "stale", true } }));
    EXPECT_EQ(
        view["net_hosts"], Json::parse(R"([{"approved_at":10,"host":"192.168.1.5","port":8080,"scheme":"http"}])"));
    EXPECT_EQ(view["net_types"], Json::parse(R"([{"approved_at":11,"kind":"archive"}])"));
    // cache comes first although it was approved after engine, 13 against 12, so the rows aren't
    // in order of approval.
    EXPECT_EQ(view["services"],
        Json::parse(R"([{"approved_at":13,"id":"cache","installed":true,"running":false},)"
                    R"({"approved_at":12,"id":"engine","installed":true,"running":true}])"));
    EXPECT_EQ(view["downloads"], Json::parse(R"([{"download_id":"d1"}])"));
    EXPECT_EQ(view["cache_bytes"], 300);
    EXPECT_EQ(view["running"], false);
    EXPECT_EQ(view["hotkeys"], Json::array());
    EXPECT_EQ(view["windows"], Json::array());

    EXPECT_EQ(reply("u", "apps.perms", { { "app_id", "0123456789abcdef" } }), error_reply("u", "ENOENT", "应用不存在"));
}

TEST_F(Management, RevokingOnARunningAppEndsWhatThePermissionAllowed)
{
    open();
    // The ", true, " is the success flag in a reply script; a refusal has false there.
    ASSERT_NE(call_cap("win.create", { { "name", "lyrics" }, { "path", "lyrics.html" } }).find(", true, "),
        std::string::npos);
    Json const bound = answer("apps.bind_hotkey",
        { { "app_id", app_id }, { "accelerator", "Ctrl+Alt+P" }, { "action", "toggle" }, { "title", "Play" } });
    EXPECT_EQ(bound["registered"], true);
    ASSERT_EQ(shell->app_hotkeys().size(), 1U);
    Json const view = answer("apps.perms", { { "app_id", app_id } });
    EXPECT_EQ(view["running"], true);
    EXPECT_EQ(view["windows"].size(), 2U);
    EXPECT_EQ(view["hotkeys"][0]["title"], "Play");

    struct Case {
        std::string perm;
        // Every record the revocation writes, in order; one too many fails as well as one missing.
        std::vector<Json> audited;
    };
    // The order within each list counts. Closing the overlay is recorded after perm.revoke, while
    // directory grants are recorded as ended before it. The external grant is logged as
    // dir.revoke, the shared one as dir.remove with its rel_path. For hotkey.global and svc.local
    // there is just the perm.revoke record.
    std::vector<Case> const cases {
        { "win.overlay",
            { { "perm.revoke", app_id, { { "perm", "win.overlay" } } },
                { "win.close", app_id, { { "name", "lyrics" }, { "reason", "perm-revoked" } } } } },
        { "hotkey.global", { { "perm.revoke", app_id, { { "perm", "hotkey.global" } } } } },
        { "fs.dir.external",
            { { "dir.revoke", app_id, { { "grant_id", external_grant }, { "reason", "perm-revoked" } } },
                { "perm.revoke", app_id, { { "perm", "fs.dir.external" } } } } },
        { "fs.dir.request",
            { { "dir.remove", app_id,
                  { { "grant_id", shared_grant }, { "reason", "perm-revoked" }, { "rel_path", "shared/music" } } },
                { "perm.revoke", app_id, { { "perm", "fs.dir.request" } } } } },
        { "svc.local", { { "perm.revoke", app_id, { { "perm", "svc.local" } } } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.perm);
        // Taken anew for each case, so that a case is charged only with its own records.
        auto const mark = audit_mark();
        EXPECT_EQ(reply("s", "apps.set_perm", { { "app_id", app_id }, { "perm", c.perm }, { "granted", false } }),
            ok_reply("s", R"({"ok":true})"));
        EXPECT_EQ(audit_since(mark), c.audited);
        // Checked in the store and in the running app's grants, because a change to one doesn't
        // show that the other followed.
        EXPECT_FALSE(granted().contains(c.perm));
        EXPECT_FALSE(shell->runtime().app_window(app_id)->grants->holds(c.perm));
    }
    // Each permission ended what it allowed, and nothing more.
    EXPECT_EQ(shell->overlay_manager().window(app_id, "lyrics"), nullptr);
    EXPECT_EQ(shell->app_hotkeys().size(), 0U);
    // The binding row stays without a live key, which is what lets the new grant further down
    // bring it back.
    EXPECT_EQ(shell->store().list_bindings(app_id).value().size(), 1U);
    EXPECT_EQ(grant_ids(), std::vector<std::string> { own_grant });
    EXPECT_EQ(shell->store().count_media_handles(app_id).value(), 0);
    // Of the five revocations, two called the download hook and one the service hook, each with
    // the app's id.
    EXPECT_EQ(cancelled, (std::vector<std::string> { app_id, app_id }));
    EXPECT_EQ(stopped, std::vector<std::string> { app_id });
    EXPECT_TRUE(std::filesystem::is_directory(data_root() / "shared" / "music"));
    EXPECT_TRUE(shell->runtime().app_window(app_id)->grants->holds("net.download"));

    // Granting again: the kept binding is live again at once.
    EXPECT_EQ(reply("g", "apps.set_perm", { { "app_id", app_id }, { "perm", "hotkey.global" }, { "granted", true } }),
        ok_reply("g", R"({"ok":true})"));
    EXPECT_TRUE(shell->runtime().app_window(app_id)->grants->holds("hotkey.global"));
    EXPECT_EQ(shell->app_hotkeys().size(), 1U);
    EXPECT_EQ(audit().back(), (Json { "perm.grant", app_id, { { "perm", "hotkey.global" } } }));
}

TEST_F(Management, ABindingKeptAfterARevocationStaysDeadAtTheNextOpening)
{
    // Bound and then revoked while the app is closed, so it is the opening itself that must notice
    // the missing grant.
    ASSERT_TRUE(answer("apps.bind_hotkey", { { "app_id", app_id }, { "accelerator", "Ctrl+Alt+P" }, { "action", "x" } })
                    .is_object());
    EXPECT_EQ(reply("s", "apps.set_perm", { { "app_id", app_id }, { "perm", "hotkey.global" }, { "granted", false } }),
        ok_reply("s", R"({"ok":true})"));
    open();
    EXPECT_EQ(shell->app_hotkeys().size(), 0U);
    // Enabling the binding does not bring the key back without the grant either.
    std::string const binding = shell->store().list_bindings(app_id).value().at(0).binding_id;
    // An ok here means the request was accepted, not that the key is registered; the count stays
    // 0.
    EXPECT_EQ(
        reply("e", "apps.set_hotkey_enabled", { { "app_id", app_id }, { "binding_id", binding }, { "enabled", true } }),
        ok_reply("e", R"({"ok":true})"));
    EXPECT_EQ(shell->app_hotkeys().size(), 0U);
}

TEST_F(Management, EnablingAndDisablingABindingOfARunningApp)
{
    open();
    Json const bound
        = answer("apps.bind_hotkey", { { "app_id", app_id }, { "accelerator", "Ctrl+Alt+P" }, { "action", "x" } });
    std::string const binding = bound["binding_id"];
    ASSERT_TRUE(shell->app_hotkeys().is_registered(binding));
    // `enabled` absent disables.
    EXPECT_EQ(reply("d", "apps.set_hotkey_enabled", { { "app_id", app_id }, { "binding_id", binding } }),
        ok_reply("d", R"({"ok":true})"));
    // Disabling takes the live key away and stores the flag but keeps the row, so the same
    // binding_id can be enabled again.
    EXPECT_FALSE(shell->app_hotkeys().is_registered(binding));
    EXPECT_FALSE(shell->store().get_binding(binding).value()->enabled);
    EXPECT_EQ(
        reply("e", "apps.set_hotkey_enabled", { { "app_id", app_id }, { "binding_id", binding }, { "enabled", true } }),
        ok_reply("e", R"({"ok":true})"));
    EXPECT_TRUE(shell->app_hotkeys().is_registered(binding));
    EXPECT_EQ(answer("apps.hotkeys", { { "app_id", app_id } })["bindings"][0]["enabled"], true);

    EXPECT_EQ(reply("u", "apps.unbind_hotkey", { { "app_id", app_id }, { "binding_id", binding } }),
        ok_reply("u", R"({"ok":true})"));
    EXPECT_FALSE(shell->app_hotkeys().is_registered(binding));
    // Unlike disabling, unbinding removes the row too.
    EXPECT_EQ(answer("apps.hotkeys", { { "app_id", app_id } }), (Json { { "bindings", Json::array() } }));
}

TEST_F(Management, RevokeAllKeepsTheBaselineAndTheOwnDirectory)
{
    open();
    ASSERT_NE(call_cap("win.create", { { "name", "mini" }, { "path", "m.html" } }).find(", true, "), std::string::npos);
    auto const mark = audit_mark();
    EXPECT_EQ(reply("a", "apps.revoke_all", { { "app_id", app_id } }), ok_reply("a", R"({"ok":true})"));
    EXPECT_EQ(granted(), (std::set<std::string> { "window.render", "fs.own", "kv" }));
    EXPECT_EQ(grant_ids(), std::vector<std::string> { own_grant });
    EXPECT_TRUE(shell->store().list_hosts(app_id).value().empty());
    EXPECT_TRUE(shell->store().list_types(app_id).value().empty());
    EXPECT_EQ(shell->store().count_media_handles(app_id).value(), 0);
    // The service approvals outlast the command, unlike the hosts and types, although the service
    // hook is called.
    EXPECT_EQ(shell->store().list_service_approvals(app_id).value().size(), 2U);
    EXPECT_EQ(shell->overlay_manager().window(app_id, "mini"), nullptr);
    // Once for the whole command, where revoking the permissions singly called it twice.
    EXPECT_EQ(cancelled, std::vector<std::string> { app_id });
    EXPECT_EQ(stopped, std::vector<std::string> { app_id });
    auto const records = audit_since(mark);
    ASSERT_FALSE(records.empty());
    // The mark was taken after the overlay was made, so this is the first record the command
    // itself writes, and its detail is empty.
    EXPECT_EQ(records.front(), (Json { "perm.revoke_all", app_id, Json::object() }));
    EXPECT_EQ(shell->runtime().app_window(app_id)->grants->granted().size(), 3U);
    // The app keeps its baseline rights.
    EXPECT_NE(call_cap("fs.list", { { "dir", own_grant } }).find(", true, "), std::string::npos);
}

TEST_F(Management, DirectoryCommands)
{
    // The slug becomes the last part of shared/books, and the command creates the folder as well
    // as the grant.
    Json const added = answer("apps.add_dir", { { "app_id", app_id }, { "slug", "books" }, { "mode", "ro" } });
    std::string const books = added["grant_id"];
    EXPECT_TRUE(std::filesystem::is_directory(data_root() / "shared" / "books"));
    auto const grant = shell->store().get_grant(books).value();
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(grant->mode, "ro");
    EXPECT_EQ(grant->source, "request");
    EXPECT_EQ(audit().back(),
        (Json { "dir.add", app_id, { { "grant_id", books }, { "mode", "ro" }, { "rel_path", "shared/books" } } }));
    // The first call already made the folder and its grant, so the same slug is refused instead of
    // giving a second grant for it.
    EXPECT_EQ(reply("a", "apps.add_dir", { { "app_id", app_id }, { "slug", "books" } }),
        error_reply("a", "EIO", "目录已存在: books"));

    EXPECT_EQ(answer("apps.check_dir", { { "grant_id", books } }),
        (Json { { "ok", true }, { "root_kind", "data_root" }, { "stale", false } }));
    EXPECT_EQ(answer("apps.check_dir", { { "grant_id", external_grant } }),
        (Json { { "ok", true }, { "root_kind", "external" }, { "stale", false } }));
    // The grant row is kept when its folder disappears. The folder is looked at on each request,
    // and ok is the opposite of stale in all three answers.
    std::filesystem::remove(outside.path());
    EXPECT_EQ(answer("apps.check_dir", { { "grant_id", external_grant } }),
        (Json { { "ok", false }, { "root_kind", "external" }, { "stale", true } }));

    auto mark = audit_mark();
    // Removing an unknown grant succeeds and writes no record, so the same mark still serves the
    // next check.
    EXPECT_EQ(reply("r", "apps.remove_dir", { { "grant_id", "nope" } }), ok_reply("r", R"({"ok":true})"));
    EXPECT_EQ(audit_since(mark), std::vector<Json> {});
    EXPECT_EQ(reply("r", "apps.remove_dir", { { "grant_id", external_grant } }), ok_reply("r", R"({"ok":true})"));
    EXPECT_EQ(audit_since(mark),
        (std::vector<Json> { { "dir.revoke", app_id, { { "grant_id", external_grant }, { "rel_path", "" } } } }));
    EXPECT_EQ(shell->store().count_media_handles(app_id).value(), 0);
    EXPECT_EQ(reply("r", "apps.remove_dir", { { "grant_id", books } }), ok_reply("r", R"({"ok":true})"));
    // The folder and its files stay.
    EXPECT_TRUE(std::filesystem::is_directory(data_root() / "shared" / "books"));
    EXPECT_EQ(grant_ids(), (std::vector<std::string> { own_grant, shared_grant }));
}

TEST_F(Management, NetworkApprovalsAreRevokedExactly)
{
    // Same host as the approval from SetUp but another port and scheme, so the test can tell that
    // the revocation doesn't go by host alone.
    ASSERT_TRUE(shell->store().approve_host(NetHost { app_id, "192.168.1.5", 443, "https", 20 }).has_value());
    EXPECT_EQ(reply("n", "apps.net_revoke",
                  { { "app_id", app_id }, { "host", "192.168.1.5" }, { "port", 443 }, { "scheme", "https" } }),
        ok_reply("n", R"({"ok":true})"));
    auto const hosts = shell->store().list_hosts(app_id).value();
    ASSERT_EQ(hosts.size(), 1U);
    EXPECT_EQ(hosts[0].port, 8080);
    EXPECT_EQ(audit().back(),
        (Json { "net.host.revoke", app_id, { { "host", "192.168.1.5" }, { "port", 443 }, { "scheme", "https" } } }));
    EXPECT_EQ(reply("t", "apps.net_type_revoke", { { "app_id", app_id }, { "kind", "archive" } }),
        ok_reply("t", R"({"ok":true})"));
    EXPECT_TRUE(shell->store().list_types(app_id).value().empty());
    EXPECT_EQ(audit().back(), (Json { "net.type.revoke", app_id, { { "kind", "archive" } } }));
}

TEST_F(Management, Refusals)
{
    // Written past the panel command, so that add_dir and bind_hotkey below meet a permission that
    // is declared but not granted.
    ASSERT_TRUE(shell->store().set_permission(app_id, "hotkey.global", PermissionChange::revoke).has_value());
    ASSERT_TRUE(shell->store().set_permission(app_id, "fs.dir.request", PermissionChange::revoke).has_value());
    Json const net { { "app_id", app_id }, { "host", "h" }, { "scheme", "http" } };
    // Copies net and changes only the port, so the port is the one reason for each of these
    // refusals; net itself serves as the case without one.
    auto const with_port = [&net](Json port) {
        Json args = net;
        args["port"] = std::move(port);
        return args;
    };
    struct Case {
        char const* cmd;
        Json args;
        char const* code;
        std::string message;
    };
    // Revoking an undeclared permission gets the same text as granting it, so the declaration
    // counts both ways. The port must be a whole number up to 65535: the string "443", -1, 1.5 and
    // 65536, one above the top, are refused like a missing one. An app_id of ../x is refused as
    // invalid; the id names a folder in the cache's path.
    std::vector<Case> const cases {
        { "apps.set_perm", { { "app_id", "0123456789abcdef" }, { "perm", "kv" }, { "granted", true } }, "EIO",
            "应用不存在" },
        { "apps.set_perm", { { "app_id", app_id }, { "perm", "clipboard" }, { "granted", true } }, "EIO",
            "权限未在 manifest 中声明，无法授予: clipboard" },
        { "apps.set_perm", { { "app_id", app_id }, { "perm", "clipboard" }, { "granted", false } }, "EIO",
            "权限未在 manifest 中声明，无法授予: clipboard" },
        { "apps.set_perm", { { "app_id", app_id }, { "perm", "fs.own" }, { "granted", false } }, "EIO",
            "基线权限不可撤销: fs.own" },
        { "apps.set_perm", { { "app_id", app_id }, { "granted", true } }, "EINVAL", "缺少参数: perm" },
        { "apps.add_dir", { { "app_id", app_id }, { "slug", "x" } }, "EIO", "该应用未获得 fs.dir.request 权限" },
        { "apps.check_dir", { { "grant_id", "nope" } }, "ENOENT", "目录授权不存在" },
        { "apps.net_revoke", with_port("443"), "EINVAL", "缺少 port" },
        { "apps.net_revoke", with_port(-1), "EINVAL", "缺少 port" },
        { "apps.net_revoke", with_port(1.5), "EINVAL", "缺少 port" },
        { "apps.net_revoke", with_port(65536), "EINVAL", "缺少 port" },
        { "apps.net_revoke", net, "EINVAL", "缺少 port" },
        { "apps.net_type_revoke", { { "app_id", app_id } }, "EINVAL", "缺少参数: kind" },
        { "apps.bind_hotkey", { { "app_id", app_id }, { "accelerator", "Ctrl+Alt+P" }, { "action", "x" } }, "EPERM",
            "该应用未获得 hotkey.global 权限" },
        { "apps.cache_clear", { { "app_id", "../x" } }, "EINVAL", "无效的 app_id" },
    };
    for (auto const& c : cases) {
        // The brackets make a std::string of " " and the dump first; two plain char pointers can't
        // be added.
        SCOPED_TRACE(c.cmd + (" " + c.args.dump()));
        EXPECT_EQ(reply("x", c.cmd, c.args), error_reply("x", c.code, c.message));
    }
    // Granting a baseline permission stores it.
    ASSERT_TRUE(shell->store().set_permission(app_id, "kv", PermissionChange::revoke).has_value());
    // SetUp granted kv, so it is taken away above first; otherwise the check at the end would pass
    // without the command storing anything.
    EXPECT_EQ(reply("k", "apps.set_perm", { { "app_id", app_id }, { "perm", "kv" }, { "granted", true } }),
        ok_reply("k", R"({"ok":true})"));
    EXPECT_TRUE(granted().contains("kv"));
}

TEST_F(Management, CacheUsageCountsFilesAndNeverFollowsLinks)
{
    auto const cache = data_root() / "apps" / app_id / "data" / "cache";
    // No cache folder exists yet, and that counts as 0 bytes, not as an error.
    EXPECT_EQ(answer("apps.cache_usage", { { "app_id", app_id } }), (Json { { "bytes", 0 } }));

    std::filesystem::create_directories(cache / "a");
    std::ofstream(cache / "top") << std::string(10, 'x');
    std::ofstream(cache / "a" / "inner") << std::string(20, 'x');
    // Links to a large folder and a large file outside count nothing.
    std::ofstream(outside / "big") << std::string(5000, 'x');
    // If it were followed, either link would add 5000 bytes to the total.
    std::filesystem::create_directory_symlink(outside.path(), cache / "linked-dir");
    std::filesystem::create_symlink(outside / "big", cache / "linked-file");
    // Twelve levels below the cache count; the thirteenth does not.
    auto deep = cache;
    // Level n is n folders below the cache. Level 12 gets a file of 100 bytes, level 13 one of
    // 1000, and the others an empty one.
    for (int level = 1; level <= 13; ++level) {
        deep /= "d";
        std::filesystem::create_directory(deep);
        std::ofstream(deep / "f") << std::string(level == 12 ? 100 : level == 13 ? 1000 : 0, 'x');
    }
    // 10 + 20 + 100 = 130; counting the thirteenth level would give 1130.
    EXPECT_EQ(answer("apps.cache_usage", { { "app_id", app_id } }), (Json { { "bytes", 130 } }));

    // Clearing a stopped app's cache removes the links, never what they point at.
    EXPECT_EQ(answer("apps.cache_clear", { { "app_id", app_id } }), (Json { { "deferred", false }, { "ok", true } }));
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_TRUE(std::filesystem::exists(outside / "big"));
    EXPECT_EQ(audit().back(), (Json { "cache.clear", app_id, { { "by", "panel" } } }));
    // Nothing there: still done.
    EXPECT_EQ(answer("apps.cache_clear", { { "app_id", app_id } }), (Json { { "deferred", false }, { "ok", true } }));
}

TEST_F(Management, ARunningAppClearsItsOwnCache)
{
    auto const cache = data_root() / "apps" / app_id / "data" / "cache";
    std::filesystem::create_directories(cache);
    std::ofstream(cache / "x") << "data";
    open();
    ASSERT_NE(call_cap("win.create", { { "name", "mini" }, { "path", "m.html" } }).find(", true, "), std::string::npos);
    FakeWebView& overlay = *platform.window(shell->overlay_manager().window(app_id, "mini")->id())->fake_web_view();
    main_view()->evaluated.clear();
    overlay.evaluated.clear();
    auto const mark = audit_mark();

    // While the app runs, the command leaves the files alone: the pages get a cache.clear event
    // and the panel is told the clearing is deferred.
    EXPECT_EQ(answer("apps.cache_clear", { { "app_id", app_id } }), (Json { { "deferred", true }, { "ok", true } }));
    // The expected script is built from the fixture's clock, so it matches only if the event was
    // stamped with the same time.
    std::string const event = event_script("cache.clear", Json::object(), "panel", clock);
    EXPECT_EQ(main_view()->evaluated, std::vector<std::string> { event });
    EXPECT_EQ(overlay.evaluated, std::vector<std::string> { event });
    EXPECT_TRUE(std::filesystem::exists(cache / "x"));
    // Nothing has been cleared yet, so there is no cache.clear record.
    EXPECT_EQ(audit_since(mark), std::vector<Json> {});
}

}
}
