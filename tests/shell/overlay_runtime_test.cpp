// Overlays and app hotkeys inside the running shell: capabilities through the bridge, overlay
// sessions, the escape key, teardown with the main window, conflicts between apps.

#include "shell_fixture.h"
#include "util/ids.h"

#include <gtest/gtest.h>

#include <fstream>

namespace nimbrel {
namespace {

using testing_support::ShellFixture;

// Runs a started shell on the fake platform and plays both sides of the bridge: the panel, through
// reply(), and the pages, by posting messages into their fake web views. A test calls start(),
// then install() to write an app and its grants into the store, then open() to give it a main
// window; main_view() and call_cap() need that window. Results are read back from the scripts a
// view evaluated, the platform's windows and hotkeys, the store and the audit files, so one action
// can be checked from several sides.
struct OverlayRuntime : ShellFixture {
    std::string install(std::string const& name, std::string const& origin)
    {
        AppRecord app;
        // The id is derived from the origin, so two apps in one test need different origins, such
        // as a.example and b.example.
        app.app_id = app_id_for(origin, "");
        app.origin = origin;
        app.start_url = origin + "/app/index.html";
        app.name = name;
        app.manifest_snapshot = "{}";
        app.manifest_hash = "hash";
        app.declared_perms = { "win.overlay", "hotkey.global" };
        // EXPECT rather than ASSERT, because gtest's fatal ASSERT macros can't be used in a
        // function that returns a value.
        EXPECT_TRUE(shell->store().insert_app(app).has_value());
        for (auto const* perm : { "window.render", "win.overlay", "hotkey.global" }) {
            EXPECT_TRUE(shell->store().set_permission(app.app_id, perm, PermissionChange::grant).has_value());
        }
        return app.app_id;
    }

    void open(std::string const& app_id)
    {
        ASSERT_EQ(reply("o", "apps.open", { { "app_id", app_id } }), testing_support::ok_reply("o", R"({"ok":true})"));
    }

    FakeWebView* main_view(std::string const& app_id)
    {
        // Goes from the app id to the runtime's window, and by that window's id to the fake behind
        // it. An app that isn't open gives null, so callers that dereference the result must have
        // called open().
        AppWindow* app = shell->runtime().app_window(app_id);
        FakeWindow* window = app ? platform.window(app->window->id()) : nullptr;
        return window ? window->fake_web_view() : nullptr;
    }
    FakeWindow* overlay(std::string const& app_id, std::string const& name)
    {
        Window* window = shell->overlay_manager().window(app_id, name);
        return window ? platform.window(window->id()) : nullptr;
    }

    // The token in a view's bridge script.
    static std::string token_in(FakeWebView const& view)
    {
        for (auto const& script : view.init_scripts) {
            // Walks over the runs of lowercase hex digits and accepts only one of exactly 64. A
            // word such as "feed" is a run of 4 and is stepped over whole, and a run of 65 isn't
            // cut down to fit.
            for (std::size_t at = 0; (at = script.find_first_of("0123456789abcdef", at)) != std::string::npos;) {
                std::size_t end = at;
                while (end < script.size()
                    && std::string_view("0123456789abcdef").find(script[end]) != std::string::npos) {
                    ++end;
                }
                if (end - at == 64) {
                    return script.substr(at, 64);
                }
                // Going on from the end of the run, not from the next character, keeps the tail of
                // a longer run from passing as a token. A run has at least one digit, so the
                // search always moves forward.
                at = end;
            }
        }
        return {};
    }

    // Calls a capability from a page with that page's token; returns the reply script.
    std::string call_cap(FakeWebView& view, std::string const& cap, Json args, std::string const& id = "c1")
    {
        // Old scripts are dropped so that the last one left after the call is its own reply, not
        // that of an earlier call.
        view.evaluated.clear();
        view.post_message(Json { { "__nimbrel__", 1 }, { "args", std::move(args) }, { "cap", cap }, { "id", id },
            { "token", token_in(view) } }
                              .dump());
        platform.run_until_idle();
        return view.evaluated.empty() ? std::string {} : view.evaluated.back();
    }

    std::vector<Json> audited(std::string const& event)
    {
        std::vector<Json> found;
        // Reads every file in the audit directory, one JSON record per line. Only the detail is
        // kept, so the result doesn't say which app a record belongs to.
        for (auto const& entry : std::filesystem::directory_iterator(shell->audit().directory())) {
            std::ifstream in(entry.path());
            for (std::string text; std::getline(in, text);) {
                Json record = Json::parse(text);
                if (record["event"] == event) {
                    found.push_back(record["detail"]);
                }
            }
        }
        return found;
    }
};

// The json is pasted in as it stands and compared as text, so the expected strings must match the
// shell's key order and spacing: keys run alphabetically, with no blanks.
std::string ok(std::string const& id, std::string const& json)
{
    return "window.__NIMBREL__ && window.__NIMBREL__._resolve(\"" + id + "\", true, " + json + ", '', '');";
}

std::string failed(std::string const& id, std::string const& code, std::string const& message)
{
    return "window.__NIMBREL__ && window.__NIMBREL__._resolve(\"" + id + "\", false, null, \"" + code + "\", \""
        + message + "\");";
}

TEST_F(OverlayRuntime, OverlaysHaveTheirOwnSessionsAndCloseWithTheMainWindow)
{
    start();
    auto const app = install("Lyrics", "https://app.example");
    open(app);
    FakeWebView& page = *main_view(app);
    EXPECT_EQ(call_cap(page, "win.create", { { "name", "lyrics" }, { "path", "overlay.html" } }),
        ok("c1", R"({"name":"lyrics","visible":true,"window_id":"overlay:lyrics"})"));
    FakeWindow* lyrics = overlay(app, "lyrics");
    ASSERT_TRUE(lyrics && lyrics->fake_web_view());
    FakeWebView& overlay_page = *lyrics->fake_web_view();
    EXPECT_EQ(lyrics->options.kind, WindowKind::overlay);
    EXPECT_EQ(overlay_page.loaded_urls, (std::vector<std::string> { "https://app.example/app/overlay.html" }));
    // Copied now, because the overlay is closed by the time the session lookup below needs the
    // token.
    std::string const overlay_token = token_in(overlay_page);
    ASSERT_EQ(overlay_token.size(), 64u);
    EXPECT_NE(overlay_token, token_in(page));

    // The overlay calls through its own session; it may list but not create.
    EXPECT_EQ(call_cap(overlay_page, "win.create", { { "name", "more" }, { "path", "o.html" } }, "c2"),
        failed("c2", "EPERM", "只有主窗口可以创建浮层"));
    EXPECT_EQ(call_cap(overlay_page, "win.list", Json::object(), "c3"),
        ok("c3",
            R"([{"click_through":false,"name":"main","topmost":false,"visible":true,"window_id":"main"},)"
            R"({"click_through":false,"name":"lyrics","topmost":true,"transparent":true,"visible":true,"window_id":"overlay:lyrics"}])"));
    // One overlay per name.
    EXPECT_EQ(call_cap(page, "win.create", { { "name", "lyrics" }, { "path", "../x.html" } }, "c4"),
        failed("c4", "EINVAL", "浮层已存在: lyrics"));

    // Closing the main window closes the overlay, ends its session and keeps its place.
    lyrics->user_move({ 500, 600 });
    // The move is handled before the app is stopped, so the stored row below must hold 500 and
    // 600, not the place the overlay opened at.
    platform.run_until_idle();
    EXPECT_EQ(reply("s", "apps.stop", { { "app_id", app } }), testing_support::ok_reply("s", R"({"ok":true})"));
    EXPECT_FALSE(shell->overlay_manager().window(app, "lyrics"));
    EXPECT_FALSE(shell->runtime().sessions().find(overlay_token));
    EXPECT_EQ(audited("win.close"), (std::vector<Json> { { { "name", "lyrics" }, { "reason", "main-closed" } } }));
    auto const row = shell->store().get_overlay_prefs(app, "lyrics").value().value();
    EXPECT_EQ(row.x, 500);
    EXPECT_EQ(row.y, 600);
}

TEST_F(OverlayRuntime, RevokingThePermissionsEndsOverlaysAndLiveHotkeys)
{
    start();
    auto const app = install("Lyrics", "https://app.example");
    open(app);
    EXPECT_EQ(call_cap(*main_view(app), "win.create", { { "name", "lyrics" }, { "path", "o.html" } }),
        ok("c1", R"({"name":"lyrics","visible":true,"window_id":"overlay:lyrics"})"));
    EXPECT_NE(call_cap(*main_view(app), "hotkey.bind", { { "accelerator", "Ctrl+Alt+K" }, { "action", "k" } }, "c2")
                  .find(R"("registered":true)"),
        std::string::npos);
    // The store is written directly here, so refresh_grants has to be called for the running app
    // to follow the new grants.
    ASSERT_TRUE(shell->store().set_permission(app, "win.overlay", PermissionChange::revoke).has_value());
    ASSERT_TRUE(shell->store().set_permission(app, "hotkey.global", PermissionChange::revoke).has_value());
    shell->runtime().refresh_grants(app);
    EXPECT_FALSE(shell->overlay_manager().window(app, "lyrics"));
    EXPECT_EQ(audited("win.close"), (std::vector<Json> { { { "name", "lyrics" }, { "reason", "perm-revoked" } } }));
    EXPECT_FALSE(platform.hotkeys.contains(4096));
    EXPECT_EQ(shell->store().list_bindings(app).value().size(), 1u);
}

TEST_F(OverlayRuntime, EscapeKeyFlipsClickThroughOfEveryAppsOverlays)
{
    start();
    auto const a = install("Lyrics", "https://a.example");
    auto const b = install("Player", "https://b.example");
    open(a);
    open(b);
    EXPECT_EQ(call_cap(*main_view(a), "win.create",
                  { { "name", "through" }, { "path", "#o" }, { "opts", { { "click_through", true } } } }),
        ok("c1", R"({"name":"through","visible":true,"window_id":"overlay:through"})"));
    EXPECT_EQ(call_cap(*main_view(b), "win.create", { { "name", "normal" }, { "path", "o.html" } }),
        ok("c1", R"({"name":"normal","visible":true,"window_id":"overlay:normal"})"));
    // One press by id and one by key combination lead to the same flip. Each overlay turns over
    // its own state: "through" goes true, false, true while "normal" goes false, true, false, so
    // the key doesn't set them all to one value.
    ASSERT_TRUE(platform.press_hotkey(1));
    platform.run_until_idle();
    EXPECT_FALSE(overlay(a, "through")->click_through);
    EXPECT_TRUE(overlay(b, "normal")->click_through);
    ASSERT_TRUE(platform.press_hotkey(Hotkey { { true, true, false }, 'L' }));
    platform.run_until_idle();
    EXPECT_TRUE(overlay(a, "through")->click_through);
    EXPECT_FALSE(overlay(b, "normal")->click_through);
    EXPECT_TRUE(audited("win.set").empty());
}

TEST_F(OverlayRuntime, HotkeysAreLiveWhileTheAppIsOpenAndConflictAcrossApps)
{
    start();
    auto const a = install("Lyrics", "https://a.example");
    auto const b = install("Player", "https://b.example");
    open(a);
    open(b);
    EXPECT_EQ(call_cap(*main_view(a), "win.create", { { "name", "mini" }, { "path", "o.html" } }),
        ok("c1", R"({"name":"mini","visible":true,"window_id":"overlay:mini"})"));
    std::string const bound
        = call_cap(*main_view(a), "hotkey.bind", { { "accelerator", "ctrl+alt+k" }, { "action", "next" } });
    ASSERT_NE(bound.find(R"("accelerator":"Ctrl+Alt+K")"), std::string::npos) << bound;
    EXPECT_NE(bound.find(R"("registered":true)"), std::string::npos) << bound;
    ASSERT_TRUE(platform.hotkeys.contains(4096));
    EXPECT_EQ(platform.hotkeys.at(4096), (Hotkey { { true, true, false }, 'K' }));

    EXPECT_EQ(call_cap(*main_view(b), "hotkey.bind", { { "accelerator", "Ctrl+Alt+K" }, { "action", "x" } }, "c2"),
        failed("c2", "ECONFLICT", "Ctrl+Alt+K 已被应用「Lyrics」占用"));
    // A key taken outside the shell: no app holds it, so the refusal can't name one, unlike the
    // Ctrl+Alt+K conflict above. The flags stand for Ctrl, Alt and Shift in that order.
    platform.foreign_hotkeys.push_back(Hotkey { { true, false, true }, 'M' });
    EXPECT_EQ(call_cap(*main_view(b), "hotkey.bind", { { "accelerator", "Ctrl+Shift+M" }, { "action", "m" } }, "c3"),
        failed("c3", "ECONFLICT", "快捷键已被占用: Ctrl+Shift+M"));
    EXPECT_EQ(call_cap(*main_view(b), "hotkey.bind", { { "accelerator", "Ctrl+Alt+L" }, { "action", "l" } }, "c4"),
        failed("c4", "EINVAL", "Ctrl+Alt+L 是壳保留的穿透逃生快捷键"));

    // A press reaches the app's main page and its overlay.
    main_view(a)->evaluated.clear();
    // Both views are emptied so that a size of 1 below means exactly one event per page for this
    // press.
    overlay(a, "mini")->fake_web_view()->evaluated.clear();
    ASSERT_TRUE(platform.press_hotkey(4096));
    platform.run_until_idle();
    for (FakeWebView* view : { main_view(a), overlay(a, "mini")->fake_web_view() }) {
        ASSERT_EQ(view->evaluated.size(), 1u);
        EXPECT_NE(
            view->evaluated[0].find(
                R"(window.__NIMBREL_EV__("hotkey", {"accelerator":"Ctrl+Alt+K","action":"next"}, {"from":"shell")"),
            std::string::npos)
            << view->evaluated[0];
    }
    // This view wasn't cleared, so its last script may still be the c4 refusal, which doesn't
    // contain "hotkey"; an event delivered after it would.
    EXPECT_TRUE(main_view(b)->evaluated.empty() || main_view(b)->evaluated.back().find("hotkey") == std::string::npos);
    EXPECT_EQ(
        audited("hotkey.fire"), (std::vector<Json> { { { "accelerator", "Ctrl+Alt+K" }, { "action", "next" } } }));

    // Closed, the binding is kept but not live; opened again, it is live under a new id.
    EXPECT_EQ(reply("s", "apps.stop", { { "app_id", a } }), testing_support::ok_reply("s", R"({"ok":true})"));
    EXPECT_FALSE(platform.hotkeys.contains(4096));
    open(a);
    EXPECT_FALSE(platform.hotkeys.contains(4096));
    // The id is 4098 and not 4097, so ids can have gaps and the next number can't be taken for
    // granted.
    EXPECT_TRUE(platform.hotkeys.contains(4098)) << "ids are never reused";
    EXPECT_NE(
        call_cap(*main_view(a), "hotkey.list", Json::object(), "c5").find(R"("registered":true)"), std::string::npos);
}

}
}
