// The manifest update of an installed app against an app served on 127.0.0.1 whose manifest
// changes between checks: nothing new, an update applied at once, one the user re-approves, and
// the failures.

#include "manifest/discovery.h"
#include "manifest/discovery_client.h"
#include "manifest/update_check.h"
#include "net/http_client.h"
#include "panel/channel.h"
#include "shell_fixture.h"
#include "support/loopback_server.h"
#include "util/ids.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace nimbrel {
namespace {

using testing_support::error_reply;
using testing_support::ok_reply;

struct Update : testing_support::ShellFixture {
    static void SetUpTestSuite()
    {
        s_server = std::make_unique<testing_support::LoopbackServer>();
        s_server->routes().Get("/app/", [](httplib::Request const&, httplib::Response& res) {
            std::lock_guard lock(s_mutex);
            res.set_content("<link rel=manifest href=\"" + s_link + "\">", "text/html");
        });
        s_server->routes().Get("/app/manifest.json", [](httplib::Request const&, httplib::Response& res) {
            std::lock_guard lock(s_mutex);
            res.set_content(s_manifest, "application/manifest+json");
        });
        s_server->routes().Get("/moved.json", [](httplib::Request const&, httplib::Response& res) {
            res.set_content(R"({"name":"Moved","start_url":"/app/"})", "application/manifest+json");
        });
        s_server->start();
    }
    static void TearDownTestSuite() { s_server.reset(); }

    static std::string base() { return s_server->origin(); }
    static void serve(std::string manifest, std::string link = "manifest.json")
    {
        std::lock_guard lock(s_mutex);
        s_manifest = std::move(manifest);
        s_link = std::move(link);
    }
    static std::string manifest(std::string const& name, std::string const& perms, std::string const& hosts = "[]")
    {
        return R"({"name":")" + name + R"(","id":"player","start_url":"./",)" + R"("nimbrel":{"permissions":)" + perms
            + R"(,"net":{"hosts":)" + hosts + "}}}";
    }

    std::string app_id;

    void SetUp() override
    {
        start();
        serve(manifest("Player", R"(["win.overlay","fs.dir.external","net.fetch"])", R"(["api.example.com"])"));
        std::string const installed = wait_for("install.fetch", { { "url", base() + "/app/" } }, { ".onManifest(" });
        ASSERT_NE(installed.find(".onManifest("), std::string::npos) << installed;
        auto scripts
            = call("c", "install.commit", { { "approved", { "win.overlay", "fs.dir.external", "net.fetch" } } });
        app_id = app_id_for(base(), "player");
        ASSERT_EQ(scripts.back(), ok_reply("c", R"({"app_id":")" + app_id + R"("})"));
    }

    // Sends a command and delivers events until a panel script containing one of `needles` arrives
    // (also in the same turn as the reply); returns that script.
    std::string wait_for(std::string const& cmd, Json args, std::vector<std::string> const& needles)
    {
        // A quick worker may push in the same run of the loop as the answer.
        auto scripts = call("w", cmd, std::move(args));
        EXPECT_TRUE(std::ranges::any_of(scripts,
            [](std::string const& script) { return script.find("_resolve(\"w\", true, ") != std::string::npos; }));
        // Bounded so that a lost event fails the test instead of hanging it.
        for (int round = 0; round < 20'000; ++round) {
            for (auto const& script : scripts) {
                for (auto const& needle : needles) {
                    if (script.find(needle) != std::string::npos) {
                        return script;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            platform.run_until_idle();
            scripts = take_scripts();
        }
        return {};
    }

    // An update check and the push it ends with.
    std::string check()
    {
        return wait_for("apps.check_update", { { "app_id", app_id } },
            { ".onUpdateNone(", ".onUpdated(", ".onUpdateAvailable(", ".onUpdateError(" });
    }

    std::expected<InstallPreview, std::string> discover()
    {
        HttpClient const client = make_http_client(discovery_time_limit);
        return discover_manifest(base() + "/app/", discovery_http_get(client), BuildInfo::version);
    }

    std::set<std::string> granted()
    {
        auto perms = shell->store().list_permissions(app_id).value();
        return { perms.begin(), perms.end() };
    }

    std::vector<Json> audit_since(std::size_t mark)
    {
        auto all = audit();
        return { all.begin() + static_cast<std::ptrdiff_t>(mark), all.end() };
    }

    static inline std::unique_ptr<testing_support::LoopbackServer> s_server;
    static inline std::mutex s_mutex;
    static inline std::string s_manifest;
    static inline std::string s_link;
};

TEST_F(Update, AnUnchangedManifestIsNothingNewAlsoFromTheInstallView)
{
    auto const mark = audit().size();
    EXPECT_EQ(check(), push_script("onUpdateNone"));
    EXPECT_EQ(audit_since(mark), (std::vector<Json> { { "update.check", app_id, Json::object() } }));
    // Installing the app again turns into the same comparison.
    EXPECT_EQ(wait_for("install.fetch", { { "url", base() + "/app/" } },
                  { ".onUpdateNone(", ".onManifest(", ".onInstallError(" }),
        push_script("onUpdateNone"));
    EXPECT_FALSE(shell->pending_install().has_value());
}

TEST_F(Update, DroppingAPermissionAppliesAtOnceToTheRunningApp)
{
    ASSERT_EQ(reply("o", "apps.open", { { "app_id", app_id } }), ok_reply("o", R"({"ok":true})"));
    AppWindow* app = shell->runtime().app_window(app_id);
    FakeWebView& page = *platform.window(app->window->id())->fake_web_view();
    page.post_message(Json { { "__nimbrel__", 1 }, { "args", { { "name", "lyrics" }, { "path", "l.html" } } },
        { "cap", "win.create" }, { "id", "c" },
        { "token",
            app->token } }.dump());
    platform.run_until_idle();
    ASSERT_NE(shell->overlay_manager().window(app_id, "lyrics"), nullptr);

    // Same hosts, one permission fewer, a new name.
    std::string const next = manifest("Player 2", R"(["fs.dir.external","net.fetch"])", R"(["api.example.com"])");
    serve(next);
    auto const mark = audit().size();
    EXPECT_EQ(check(), push_script("onUpdated"));
    EXPECT_EQ(granted(), (std::set<std::string> { "window.render", "fs.own", "kv", "fs.dir.external", "net.fetch" }));
    EXPECT_FALSE(shell->runtime().app_window(app_id)->grants->holds("win.overlay"));
    EXPECT_EQ(shell->overlay_manager().window(app_id, "lyrics"), nullptr);
    auto const stored = shell->store().get_app(app_id).value();
    EXPECT_EQ(stored->name, "Player 2");
    EXPECT_EQ(stored->manifest_snapshot, next);
    EXPECT_EQ(stored->declared_perms, (std::vector<std::string> { "fs.dir.external", "net.fetch" }));
    EXPECT_EQ(audit_since(mark),
        (std::vector<Json> { { "update.check", app_id, Json::object() },
            { "perm.revoke", app_id, { { "perm", "win.overlay" }, { "reason", "no-longer-declared" } } },
            { "manifest.update", app_id,
                { { "declared_hosts", { "api.example.com" } }, { "declared_perms", { "fs.dir.external", "net.fetch" } },
                    { "re_approved", false } } },
            { "win.close", app_id, { { "name", "lyrics" }, { "reason", "perm-revoked" } } } }));

    // Only reformatted: applied at once, the new text and hash stored.
    std::string const spaced = next + "  ";
    serve(spaced);
    EXPECT_EQ(check(), push_script("onUpdated"));
    EXPECT_EQ(shell->store().get_app(app_id).value()->manifest_snapshot, spaced);
}

TEST_F(Update, ANewHostOrPermissionWaitsForTheUsersApproval)
{
    // The app runs and keeps a binding from an earlier grant.
    ASSERT_EQ(reply("o", "apps.open", { { "app_id", app_id } }), ok_reply("o", R"({"ok":true})"));
    ASSERT_TRUE(shell->store()
                    .insert_binding(HotkeyBinding { new_identifier(), app_id, "Ctrl+Alt+P", "play", {}, true })
                    .has_value());
    serve(manifest("Player", R"(["win.overlay","fs.dir.external","net.fetch","hotkey.global"])",
        R"(["api.example.com","cdn.example.com"])"));
    auto const preview = discover();
    ASSERT_TRUE(preview.has_value()) << preview.error();
    UpdateDiff const diff { { "hotkey.global" }, {}, { "cdn.example.com" }, {} };
    auto const offered = check();
    EXPECT_EQ(offered,
        push_script("onUpdateAvailable",
            { Json::parse(preview_json(*preview, diff)), app_id,
                Json(shell->store().list_permissions(app_id).value()) }));
    ASSERT_TRUE(shell->pending_install().has_value());
    EXPECT_EQ(shell->pending_install()->target_app, app_id);
    // Nothing changes before the approval.
    EXPECT_EQ(shell->store().get_app(app_id).value()->declared_hosts, std::vector<std::string> { "api.example.com" });

    // The user approves the new permission and switches off one that was granted.
    auto const mark = audit().size();
    auto scripts = call("c", "install.commit", { { "approved", { "win.overlay", "hotkey.global" } } });
    ASSERT_EQ(scripts.size(), 2U);
    EXPECT_EQ(scripts[0], push_script("onInstalled", { app_id }));
    EXPECT_EQ(scripts[1], ok_reply("c", R"({"app_id":")" + app_id + R"("})"));
    EXPECT_EQ(granted(), (std::set<std::string> { "window.render", "fs.own", "kv", "win.overlay", "hotkey.global" }));
    EXPECT_EQ(shell->store().get_app(app_id).value()->declared_hosts,
        (std::vector<std::string> { "api.example.com", "cdn.example.com" }));
    auto const records = audit_since(mark);
    ASSERT_EQ(records.size(), 4U);
    EXPECT_EQ(records[0], (Json { "perm.revoke", app_id, { { "perm", "fs.dir.external" } } }));
    EXPECT_EQ(records[1], (Json { "perm.revoke", app_id, { { "perm", "net.fetch" } } }));
    EXPECT_EQ(records[2], (Json { "perm.grant", app_id, { { "perm", "hotkey.global" } } }));
    EXPECT_EQ(records[3][0], "manifest.update");
    EXPECT_EQ(records[3][2]["re_approved"], true);
    EXPECT_FALSE(shell->pending_install().has_value());
    EXPECT_TRUE(shell->runtime().app_window(app_id)->grants->holds("hotkey.global"));
    EXPECT_EQ(shell->app_hotkeys().size(), 1U);

    // A host removed, nothing else: approval again; cancelling leaves the app as it was.
    serve(manifest(
        "Player", R"(["win.overlay","fs.dir.external","net.fetch","hotkey.global"])", R"(["api.example.com"])"));
    EXPECT_NE(check().find(".onUpdateAvailable("), std::string::npos);
    EXPECT_EQ(reply("x", "install.cancel"), ok_reply("x", R"({"ok":true})"));
    EXPECT_EQ(shell->store().get_app(app_id).value()->declared_hosts,
        (std::vector<std::string> { "api.example.com", "cdn.example.com" }));
}

TEST_F(Update, Failures)
{
    EXPECT_EQ(reply("u", "apps.check_update", { { "app_id", "0123456789abcdef" } }),
        error_reply("u", "ENOENT", "应用不存在"));

    // Discovery fails: the message, and no audit record besides the check.
    serve("not json");
    auto const mark = audit().size();
    auto const failed = check();
    EXPECT_TRUE(failed.starts_with("window.nimbrelPanel && window.nimbrelPanel.onUpdateError(")) << failed;
    EXPECT_EQ(audit_since(mark), (std::vector<Json> { { "update.check", app_id, Json::object() } }));

    // The page now links a manifest on another origin whose start URL lies there.
    serve("", "http://localhost:" + std::to_string(s_server->port()) + "/moved.json");
    EXPECT_EQ(check(),
        "window.nimbrelPanel && window.nimbrelPanel.onUpdateError('manifest 的 origin 已变化，需卸载后重新安装');");
    EXPECT_EQ(shell->store().get_app(app_id).value()->name, "Player");

    // A start URL that is no web address never replaces the stored one, although nothing else
    // would ask for approval.
    auto const start_before = shell->store().get_app(app_id).value()->start_url;
    serve(
        R"({"name":"Player","id":"player","start_url":"data:text/html,<h1>hi</h1>",)"
        R"("nimbrel":{"permissions":["win.overlay","fs.dir.external","net.fetch"],"net":{"hosts":["api.example.com"]}}})");
    auto const refused = check();
    EXPECT_TRUE(refused.starts_with("window.nimbrelPanel && window.nimbrelPanel.onUpdateError(")) << refused;
    EXPECT_NE(refused.find("start_url 必须是 http/https 地址"), std::string::npos) << refused;
    EXPECT_EQ(shell->store().get_app(app_id).value()->start_url, start_before);

    // An approval for an app that went meanwhile fails and installs nothing.
    serve(manifest("Player", R"(["clipboard"])"));
    EXPECT_NE(check().find(".onUpdateAvailable("), std::string::npos);
    ASSERT_EQ(reply("d", "apps.uninstall", { { "app_id", app_id } }), ok_reply("d", R"({"ok":true})"));
    EXPECT_EQ(reply("c", "install.commit", { { "approved", { "clipboard" } } }), error_reply("c", "EIO", "应用不存在"));
    EXPECT_FALSE(shell->store().get_app(app_id).value().has_value());
}

}
}
