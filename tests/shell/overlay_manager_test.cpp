/*
 * Tests OverlayManager with fake windows, a fake app runtime and a real store and audit log. An
 * overlay's creation is followed from the page's arguments to the window, the session registered
 * with the host, the stored preferences and the audit entry; later changes and closing are checked
 * in the same places. What the user does to a window is queued by the fake platform, so those
 * tests call run_until_idle before they look at the result.
 */
#include "platform/fake/fake_platform.h"
#include "shell/overlays.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <map>

namespace nimbrel {
namespace {

using testing_support::StoreAndAudit;

std::string const app_a = "aaaaaaaaaaaaaaaa";
std::string const app_b = "bbbbbbbbbbbbbbbb";

// The app runtime as overlays see it: main windows by app, sessions by token.
struct FakeHost final : OverlayHost {
    // The value says whether the main window is visible. A missing key means the app has no main
    // window at all, and erasing the key is how a test closes it.
    std::map<std::string, bool> main_windows;
    struct Session {
        std::string app_id;
        std::string label;
        std::string origin;
        WindowId window;
    };
    std::map<std::string, Session> sessions;
    int refreshes { 0 };
    std::filesystem::path profile;
    // While set, window_view_options returns this error, which makes a creation fail at its web
    // view.
    std::optional<Error> fail_view;

    std::optional<bool> main_window_visible(std::string_view app_id) override
    {
        auto it = main_windows.find(std::string(app_id));
        return it == main_windows.end() ? std::nullopt : std::optional(it->second);
    }
    // Puts the token, the label and the frameless flag into one text, so a test can compare what
    // the manager passed in, such as "bridge(<token>,overlay:lyrics,1)".
    Result<WebViewOptions> window_view_options(
        std::string const&, std::string const& label, std::string const& token, bool frameless) override
    {
        if (fail_view) {
            return *fail_view;
        }
        WebViewOptions options;
        options.profile_dir = profile;
        options.init_scripts.push_back("bridge(" + token + "," + label + "," + (frameless ? "1" : "0") + ")");
        return options;
    }
    void add_session(std::string const& token, std::string const& app_id, std::string const& label,
        std::string const& origin, WindowId window) override
    {
        sessions[token] = { app_id, label, origin, window };
    }
    void remove_session(std::string const& token) override { sessions.erase(token); }
    void refresh_panel() override { ++refreshes; }
    std::vector<std::string> logged;
    void log(std::string const& line) override { logged.push_back(line); }
};

struct OverlayFixture : ::testing::Test {
    StoreAndAudit env;
    FakePlatform platform;
    FakeHost host;
    int tokens { 0 };
    // Declared last because it works with the members above, and so it is destroyed before them.
    // The tokens are predictable: 63 letters t and a counter, so the first overlay gets the one
    // ending in 1, 64 characters long.
    OverlayManager overlays { platform, *env.store, *env.audit, host,
        [this] { return std::string(63, 't') + std::to_string(++tokens); } };

    void SetUp() override
    {
        // This start page lies in a directory, /lyrics/, which the tests of relative and refused
        // paths depend on.
        env.add_app(app_a, "Lyrics", "https://app.example/lyrics/index.html");
        env.add_app(app_b, "Player", "https://player.example/");
        host.main_windows = { { app_a, true }, { app_b, true } };
        host.profile = env.root / "webview";
    }

    // The label names the window that asks; anything but "main" is for trying a refusal.
    CapabilityOutcome create(std::string const& app, Json args, std::string label = "main")
    {
        return overlays.create({ app, std::move(label), "1", std::move(args) });
    }
    // Doubles as an assertion: calls that ignore the result still fail the test if the outcome is
    // an error or not yet decided.
    static Json value(CapabilityOutcome const& outcome)
    {
        EXPECT_TRUE(std::holds_alternative<Json>(outcome))
            << (std::holds_alternative<Error>(outcome) ? std::get<Error>(outcome).message : "later");
        return std::holds_alternative<Json>(outcome) ? std::get<Json>(outcome) : Json();
    }
    // The opposite of value. After a wrong outcome it returns a placeholder, as std::get would
    // throw.
    static std::pair<ErrorCode, std::string> failure(CapabilityOutcome const& outcome)
    {
        EXPECT_TRUE(std::holds_alternative<Error>(outcome));
        if (!std::holds_alternative<Error>(outcome)) {
            return { ErrorCode::eio, "" };
        }
        return { std::get<Error>(outcome).code, std::get<Error>(outcome).message };
    }
    // Takes the bare name, "lyrics", not the id "overlay:lyrics". Null when the app has no such
    // overlay.
    FakeWindow* fake(std::string const& app, std::string const& name)
    {
        Window* w = overlays.window(app, name);
        return w ? platform.window(w->id()) : nullptr;
    }
};

TEST_F(OverlayFixture, NewOverlayDefaultsSessionAndAudit)
{
    EXPECT_EQ(value(create(app_a, { { "name", "lyrics" }, { "path", "overlay.html" } })),
        (Json { { "name", "lyrics" }, { "visible", true }, { "window_id", "overlay:lyrics" } }));
    FakeWindow* w = fake(app_a, "lyrics");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.title, "Nimbrel Overlay");
    EXPECT_EQ(w->options.kind, WindowKind::overlay);
    // The size used when opts gives none. The position stays unset for the same reason.
    EXPECT_EQ(w->size, (Size { 480, 160 }));
    EXPECT_FALSE(w->position.has_value());
    EXPECT_FALSE(w->options.decorated);
    EXPECT_TRUE(w->options.transparent);
    EXPECT_FALSE(w->options.resizable);
    EXPECT_TRUE(w->always_on_top && w->skip_taskbar && w->focusable && w->shown);
    EXPECT_FALSE(w->click_through);
    ASSERT_TRUE(w->fake_web_view());
    // The path is resolved against the start page, so overlay.html takes the place of index.html
    // in /lyrics/.
    EXPECT_EQ(
        w->fake_web_view()->loaded_urls, (std::vector<std::string> { "https://app.example/lyrics/overlay.html" }));
    EXPECT_TRUE(w->fake_web_view()->options().transparent);
    std::string const token = std::string(63, 't') + "1";
    EXPECT_EQ(
        w->fake_web_view()->init_scripts, (std::vector<std::string> { "bridge(" + token + ",overlay:lyrics,1)" }));
    ASSERT_TRUE(host.sessions.contains(token));
    EXPECT_EQ(host.sessions.at(token).label, "overlay:lyrics");
    // The origin only, without the path of the start page.
    EXPECT_EQ(host.sessions.at(token).origin, "https://app.example");
    EXPECT_EQ(host.sessions.at(token).window, w->id());

    // The preferences are stored at creation already, before anything is changed. x stays empty as
    // long as no position is known.
    auto const row = env.store->get_overlay_prefs(app_a, "lyrics").value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->width, 480);
    EXPECT_TRUE(row->topmost && row->visible);
    EXPECT_FALSE(row->click_through || row->x);
    EXPECT_EQ(env.audited("win.create"),
        (std::vector { std::pair { app_a,
            Json { { "click_through", false }, { "name", "lyrics" },
                { "url", "https://app.example/lyrics/overlay.html" } } } }));

    // The desktop has no compositing manager: the window list says the overlay is opaque.
    platform.composited = false;
    // The main window comes first and has no "transparent" field. The overlay's is false although
    // its window was created transparent, because it follows what the desktop can show.
    Json const list = value(overlays.list({ app_a, "main", "2", Json::object() }));
    EXPECT_EQ(list,
        Json::array({ { { "click_through", false }, { "name", "main" }, { "topmost", false }, { "visible", true },
                          { "window_id", "main" } },
            { { "click_through", false }, { "name", "lyrics" }, { "topmost", true }, { "transparent", false },
                { "visible", true }, { "window_id", "overlay:lyrics" } } }));
}

TEST_F(OverlayFixture, CreationRefusals)
{
    struct Case {
        Json args;
        std::string label;
        ErrorCode code;
        std::string message;
    };
    // Each row has one thing wrong. "Lyrics" fails for its capital letter, and 33 letters are one
    // over the limit of 32. "../o.html" leads from /lyrics/ up to /o.html.
    // "//evil.example/lyrics/" keeps the directory but changes the host, so a check of the path
    // alone would let it through.
    Case const cases[] = {
        { { { "name", "x" }, { "path", "o.html" } }, "overlay:other", ErrorCode::eperm, "只有主窗口可以创建浮层" },
        { { { "path", "o.html" } }, "main", ErrorCode::einval, "缺少 name" },
        { { { "name", "Lyrics" }, { "path", "o.html" } }, "main", ErrorCode::einval,
            "name 仅允许小写字母、数字、- 和 _" },
        { { { "name", std::string(33, 'a') }, { "path", "o.html" } }, "main", ErrorCode::einval,
            "name 长度须在 1-32 之间" },
        { { { "name", "x" } }, "main", ErrorCode::einval, "缺少 path" },
        { { { "name", "x" }, { "path", "../o.html" } }, "main", ErrorCode::einval,
            "path 超出应用 start_url 的目录范围" },
        { { { "name", "x" }, { "path", "//evil.example/lyrics/" } }, "main", ErrorCode::einval,
            "path 不得跳出注册 origin" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(failure(create(app_a, c.args, c.label)), std::pair(c.code, c.message)) << c.args.dump();
    }
    // This app has no main window either, so the message shows that the app is looked up first.
    EXPECT_EQ(failure(create("cccccccccccccccc", { { "name", "x" }, { "path", "o.html" } })),
        std::pair(ErrorCode::enoent, std::string("应用不存在")));
    host.main_windows.erase(app_a);
    EXPECT_EQ(failure(create(app_a, { { "name", "x" }, { "path", "o.html" } })),
        std::pair(ErrorCode::enoent, std::string("主窗口未打开")));
    host.main_windows[app_a] = true;
    // Each injected error is taken back before the next one is set, so the two failing steps are
    // tried separately.
    platform.fail_window = Error::io("no display");
    EXPECT_EQ(failure(create(app_a, { { "name", "x" }, { "path", "o.html" } })),
        std::pair(ErrorCode::eio, std::string("创建浮层窗口失败: no display")));
    platform.fail_window.reset();
    host.fail_view = Error::io("no profile");
    EXPECT_EQ(failure(create(app_a, { { "name", "x" }, { "path", "o.html" } })),
        std::pair(ErrorCode::eio, std::string("创建浮层 webview 失败: no profile")));
    host.fail_view.reset();
    EXPECT_TRUE(platform.windows().empty()) << "a failed creation leaves no window";
    // A refused or failed creation must leave no session either, and only a successful one is
    // audited.
    EXPECT_TRUE(host.sessions.empty());
    EXPECT_TRUE(env.audited("win.create").empty());
}

TEST_F(OverlayFixture, TwoPerAppAndNamesAreUniquePerApp)
{
    value(create(app_a, { { "name", "one" }, { "path", "o.html" } }));
    EXPECT_EQ(failure(create(app_a, { { "name", "one" }, { "path", "o.html" } })),
        std::pair(ErrorCode::einval, std::string("浮层已存在: one")));
    // A fragment alone means the start page itself, which lies within the allowed directory.
    value(create(app_a, { { "name", "two" }, { "path", "#t" } }));
    // Two are open, so the third name is refused although it is new. Closing one makes room, and
    // the same name is accepted below.
    EXPECT_EQ(failure(create(app_a, { { "name", "three" }, { "path", "o.html" } })),
        std::pair(ErrorCode::eperm, std::string("浮层窗口最多 2 个")));
    // Another app has its own two.
    value(create(app_b, { { "name", "one" }, { "path", "o.html" } }));
    EXPECT_EQ(
        value(overlays.close({ app_a, "main", "2", { { "window_id", "overlay:one" } } })), (Json { { "ok", true } }));
    value(create(app_a, { { "name", "three" }, { "path", "o.html" } }));
    EXPECT_EQ(overlays.overlays(app_a).size(), 2u);
    // The reason tells who closed the overlay: here the page, through its own call.
    EXPECT_EQ(env.audited("win.close"),
        (std::vector { std::pair { app_a, Json { { "name", "one" }, { "reason", "app-close" } } } }));
}

TEST_F(OverlayFixture, SetAppliesStoresAndAuditsOnlyWhatItApplied)
{
    value(create(app_a, { { "name", "lyrics" }, { "path", "o.html" }, { "opts", { { "x", 100 }, { "y", 50 } } } }));
    FakeWindow* w = fake(app_a, "lyrics");
    ASSERT_TRUE(w);
    auto set = [&](Json opts) {
        return overlays.set({ app_a, "main", "3", { { "window_id", "overlay:lyrics" }, { "opts", std::move(opts) } } });
    };
    EXPECT_EQ(failure(overlays.set({ app_a, "main", "3", { { "opts", Json::object() } } })),
        std::pair(ErrorCode::einval, std::string("缺少 window_id")));
    EXPECT_EQ(failure(overlays.set({ app_a, "main", "3", { { "window_id", "main" }, { "opts", Json::object() } } })),
        std::pair(ErrorCode::einval, std::string("window_id 不是浮层")));
    EXPECT_EQ(failure(overlays.set({ app_a, "main", "3", { { "window_id", "overlay:lyrics" } } })),
        std::pair(ErrorCode::einval, std::string("缺少 opts")));
    // Overlays are looked up within the calling app, so app_b cannot reach one of app_a by its
    // name.
    EXPECT_EQ(failure(overlays.set(
                  { app_b, "main", "3", { { "window_id", "overlay:lyrics" }, { "opts", Json::object() } } })),
        std::pair(ErrorCode::enoent, std::string("浮层不存在")));

    // A lone x or width changes nothing and is not audited.
    EXPECT_EQ(value(set({ { "x", 5 }, { "width", 300 } })), (Json { { "ok", true } }));
    // x counts only together with y, and width only with height, so the values from creation
    // remain.
    EXPECT_EQ(w->position, (Point { 100, 50 }));
    EXPECT_EQ(w->size, (Size { 480, 160 }));
    EXPECT_TRUE(env.audited("win.set").empty());

    // Raised to the smallest size, 80 by 40. The stored row gets the 80, while the audit entry
    // checked at the end keeps the 10 that was asked for.
    value(set({ { "width", 10 }, { "height", 10 } }));
    EXPECT_EQ(w->size, (Size { 80, 40 }));
    value(set({ { "click_through", true }, { "topmost", false }, { "visible", false } }));
    EXPECT_TRUE(w->click_through);
    EXPECT_FALSE(w->always_on_top);
    EXPECT_FALSE(w->shown);
    auto row = env.store->get_overlay_prefs(app_a, "lyrics").value().value();
    EXPECT_TRUE(row.click_through);
    EXPECT_FALSE(row.topmost || row.visible);
    EXPECT_EQ(row.width, 80);

    // East anchor: the right edge stays put on a scaled screen.
    w->scale = 2.0;
    w->size = { 400, 100 };
    // The window is 400 pixels wide at x = 100, so its right edge is at 500. The requested 100 by
    // 60 becomes 200 by 120 pixels at scale 2, and x moves to 500 - 200 = 300; y stays at 50.
    value(set({ { "width", 100 }, { "height", 60 }, { "anchor", "east" } }));
    EXPECT_EQ(w->size, (Size { 200, 120 }));
    EXPECT_EQ(w->position, (Point { 300, 50 }));

    w->fail_click_through = Error::io("BadMatch");
    // Click-through is switched before topmost, so its failure keeps topmost from being applied.
    EXPECT_EQ(failure(set({ { "click_through", false }, { "topmost", true } })),
        std::pair(ErrorCode::eio, std::string("切换点击穿透失败: BadMatch")));
    EXPECT_FALSE(w->always_on_top) << "nothing after the failure is applied";
    // The resize, the three flags and the anchored resize. Neither the call that changed nothing
    // nor the failed one is among them.
    EXPECT_EQ(env.audited("win.set").size(), 3u);
    EXPECT_EQ(env.audited("win.set").front().second,
        (Json { { "name", "lyrics" }, { "opts", { { "height", 10 }, { "width", 10 } } } }));
}

TEST_F(OverlayFixture, EscapeKeyFlipsClickThroughOnEveryOverlay)
{
    value(create(app_a, { { "name", "through" }, { "path", "o.html" }, { "opts", { { "click_through", true } } } }));
    value(create(app_b, { { "name", "normal" }, { "path", "o.html" } }));
    value(create(app_b, { { "name", "stuck" }, { "path", "o.html" } }));
    // One window that refuses the switch must not stop the others from being flipped.
    fake(app_b, "stuck")->fail_click_through = Error::io("BadMatch");
    // Creating overlays may refresh the panel too, so only the difference counts: one refresh for
    // all overlays together.
    int const refreshes = host.refreshes;
    overlays.toggle_click_through();
    // Each overlay is flipped from its own state and not set to a common one: true becomes false
    // here, and false becomes true on the next.
    EXPECT_FALSE(fake(app_a, "through")->click_through);
    EXPECT_TRUE(fake(app_b, "normal")->click_through);
    EXPECT_FALSE(fake(app_b, "stuck")->click_through);
    // The manager's own list has to agree with the window.
    EXPECT_FALSE(overlays.overlays(app_a).front().click_through);
    EXPECT_EQ(host.refreshes, refreshes + 1);
    overlays.toggle_click_through();
    EXPECT_TRUE(fake(app_a, "through")->click_through);
    EXPECT_FALSE(fake(app_b, "normal")->click_through);
    // Nothing is stored or audited.
    EXPECT_TRUE(env.store->get_overlay_prefs(app_a, "through").value()->click_through);
    EXPECT_TRUE(env.audited("win.set").empty());
}

TEST_F(OverlayFixture, GeometryIsWrittenOnEveryMoveAndKeptForTheNextOverlay)
{
    value(create(app_a, { { "name", "lyrics" }, { "path", "o.html" } }));
    FakeWindow* w = fake(app_a, "lyrics");
    w->user_move({ 640, 700 });
    platform.run_until_idle();
    auto row = env.store->get_overlay_prefs(app_a, "lyrics").value().value();
    EXPECT_EQ(row.x, 640);
    EXPECT_EQ(row.y, 700);
    w->scale = 1.5;
    // Sizes are stored without the screen's scale: 600 / 1.5 = 400 and 300 / 1.5 = 200.
    w->user_resize({ 600, 300 });
    platform.run_until_idle();
    row = env.store->get_overlay_prefs(app_a, "lyrics").value().value();
    EXPECT_EQ(row.width, 400);
    EXPECT_EQ(row.height, 200);

    // The main window closes: its overlays close with it and the next one opens where it was.
    overlays.close_all(app_a, "main-closed");
    EXPECT_TRUE(overlays.overlays(app_a).empty());
    EXPECT_TRUE(host.sessions.empty());
    EXPECT_EQ(env.audited("win.close"),
        (std::vector { std::pair { app_a, Json { { "name", "lyrics" }, { "reason", "main-closed" } } } }));
    value(create(app_a, { { "name", "lyrics" }, { "path", "o.html" } }));
    // Fetched again, because the earlier pointer belonged to the window that was closed.
    w = fake(app_a, "lyrics");
    EXPECT_EQ(w->position, (Point { 640, 700 }));
    // No opts were given, so 400 by 200 comes from the stored row in place of the default 480 by
    // 160.
    EXPECT_EQ(w->options.inner_size, (Size { 400, 200 }));

    // The desktop's close request closes it as the user's.
    w->user_close();
    // The close request takes effect only when the platform's queue is run.
    platform.run_until_idle();
    EXPECT_TRUE(overlays.overlays(app_a).empty());
    // The last entry, as the one from close_all is still in the log before it.
    EXPECT_EQ(env.audited("win.close").back().second, (Json { { "name", "lyrics" }, { "reason", "user" } }));
    EXPECT_EQ(failure(overlays.close({ app_a, "main", "4", { { "window_id", "overlay:lyrics" } } })),
        std::pair(ErrorCode::enoent, std::string("浮层不存在")));
    // The main window has an id too, but this call refuses it as a wrong argument, not as a
    // missing overlay.
    EXPECT_EQ(failure(overlays.close({ app_a, "main", "4", { { "window_id", "main" } } })),
        std::pair(ErrorCode::einval, std::string("只能关闭浮层窗口")));
}

}
}
