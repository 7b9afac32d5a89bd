/*
 * Drives app windows of a running shell on a fake platform and checks what its bridge, web view
 * hooks and panel commands do. Apps are written into the real store and opened through a panel
 * command; a test then posts a message or calls a hook, runs the loop until it is idle, and
 * compares the scripts a page received with the audit records added meanwhile. Audit checks count
 * the records first and look at those that follow. Tokens and windows last as long as one opening,
 * so they are looked up again after a reopen.
 */
#include "core/permissions.h"
#include "shell_fixture.h"
#include "util/ids.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>

namespace nimbrel {
namespace {

using testing_support::ShellFixture;

constexpr char const* app_origin = "https://app.example";

// A shell with installed apps (rows written straight into the real store) and helpers to drive
// their windows and read the audit log.
struct AppRuntime : ShellFixture {
    // Returns the app's id, which is derived from the origin, so two apps in one test need
    // different origins. `perms` are stored as declared and also granted, on top of three base
    // permissions that go to each app. The icon path is stored as given and need not exist.
    std::string install(std::string const& name, std::string const& origin, std::vector<std::string> perms = {},
        std::optional<std::string> icon_path = {})
    {
        AppRecord app;
        app.app_id = app_id_for(origin, "");
        app.origin = origin;
        app.start_url = origin + "/app/";
        app.name = name;
        app.icon_path = icon_path;
        app.manifest_snapshot = "{}";
        app.manifest_hash = "hash";
        app.declared_perms = perms;
        EXPECT_TRUE(shell->store().insert_app(app).has_value());
        for (auto const* base : { "window.render", "fs.own", "kv" }) {
            EXPECT_TRUE(shell->store().set_permission(app.app_id, base, PermissionChange::grant).has_value());
        }
        for (auto const& perm : perms) {
            EXPECT_TRUE(shell->store().set_permission(app.app_id, perm, PermissionChange::grant).has_value());
        }
        return app.app_id;
    }

    // Goes through the panel command, so the command's reply is checked at each opening. A failed
    // assertion leaves this helper but not the calling test.
    void open(std::string const& app_id)
    {
        ASSERT_EQ(reply("o", "apps.open", { { "app_id", app_id } }), testing_support::ok_reply("o", R"({"ok":true})"));
    }

    // Null when the app is not open. A window found before a close is gone after it, so look it up
    // again.
    FakeWindow* window_of(std::string const& app_id)
    {
        AppWindow* app = shell->runtime().app_window(app_id);
        return app ? platform.window(app->window->id()) : nullptr;
    }
    FakeWebView* view_of(std::string const& app_id)
    {
        FakeWindow* window = window_of(app_id);
        return window ? window->fake_web_view() : nullptr;
    }
    // The app must be open. The token changes with a reopen and when a dead page is replaced, so a
    // test that needs the old one has to keep a copy.
    std::string token_of(std::string const& app_id) { return shell->runtime().app_window(app_id)->token; }

    // Builds a complete, well-formed call. The id is c1 unless given, which is why the expected
    // replies below name c1.
    static std::string request(std::string const& token, std::string const& cap, Json args, std::string id = "c1")
    {
        return Json {
            { "__nimbrel__", 1 }, { "args", std::move(args) }, { "cap", cap }, { "id", id }, { "token", token }
        }.dump();
    }

    // Posts a bridge message from the app's main page; returns the scripts evaluated there.
    std::vector<std::string> send(
        std::string const& app_id, std::string const& text, std::optional<std::string> sender = {})
    {
        // Keeps this pointer across the loop run, so a call that closes its own window must not go
        // through here.
        FakeWebView* view = view_of(app_id);
        view->evaluated.clear();
        view->post_message(text, sender);
        platform.run_until_idle();
        auto scripts = std::move(view->evaluated);
        view->evaluated.clear();
        return scripts;
    }

    // Every audit record written so far, oldest first.
    std::vector<Json> audit_records()
    {
        std::vector<Json> records;
        for (auto const& entry : std::filesystem::directory_iterator(shell->audit().directory())) {
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                records.push_back(Json::parse(line));
            }
        }
        // The log may span several files and directory iteration has no set order; `seq` gives the
        // order of writing.
        std::sort(records.begin(), records.end(),
            [](Json const& a, Json const& b) { return a["seq"].get<std::uint64_t>() < b["seq"].get<std::uint64_t>(); });
        return records;
    }

    // Records written after `from` records, as (event, app_id, detail).
    std::vector<Json> audit_since(std::size_t from)
    {
        // `from` is a record count taken earlier: with 5 records before a call, reading starts at
        // index 5. Leaving out `seq`, which depends on what was logged earlier, lets whole records
        // be compared.
        auto all = audit_records();
        std::vector<Json> since;
        for (std::size_t i = from; i < all.size(); ++i) {
            since.push_back(
                Json { { "app_id", all[i]["app_id"] }, { "detail", all[i]["detail"] }, { "event", all[i]["event"] } });
        }
        return since;
    }
};

// One audit record as audit_since gives it.
Json line(Json app_id, std::string const& event, Json detail)
{
    return Json { { "app_id", std::move(app_id) }, { "detail", std::move(detail) }, { "event", event } };
}

// The exact script of a successful reply. `json` is pasted in as it is, so it must be written the
// way the shell prints it, without spaces and with its keys in alphabetical order.
std::string bridge_ok(std::string const& id, std::string const& json)
{
    return "window.__NIMBREL__ && window.__NIMBREL__._resolve(\"" + id + "\", true, " + json + ", '', '');";
}

// The exact script of a failed reply. Code and message are pasted in without escaping, so this
// suits texts that hold no quotes or backslashes.
std::string bridge_error(std::string const& id, std::string const& code, std::string const& message)
{
    return "window.__NIMBREL__ && window.__NIMBREL__._resolve(\"" + id + "\", false, null, \"" + code + "\", \""
        + message + "\");";
}

TEST_F(AppRuntime, MalformedMessagesGetNoReplyAndNoAudit)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    std::string const token = token_of(app);
    std::size_t const before = audit_records().size();
    // Each text breaks one requirement: being JSON, being an object, the marker, a string id, a
    // token, a capability name. The marker must be the number 1; the string and `true` do not
    // count. Wherever a token is present it is the real one, so the silence cannot come from a bad
    // token.
    for (std::string const& text : std::vector<std::string> { "not json", "[]",
             R"({"__nimbrel__":2,"id":"a","token":")" + token + R"(","cap":"ev.publish"})",
             R"({"__nimbrel__":"1","id":"a","token":")" + token + R"(","cap":"ev.publish"})",
             R"({"__nimbrel__":true,"id":"a","token":")" + token + R"(","cap":"ev.publish"})",
             R"({"__nimbrel__":1,"id":7,"token":")" + token + R"(","cap":"ev.publish"})",
             R"({"__nimbrel__":1,"id":"a","cap":"ev.publish"})",
             R"({"__nimbrel__":1,"id":"a","token":")" + token + R"("})" }) {
        EXPECT_TRUE(send(app, text).empty()) << text;
    }
    EXPECT_EQ(audit_records().size(), before);
}

TEST_F(AppRuntime, EachRefusalOfTheHandlerAnswersAndAuditsInOrder)
{
    start();
    auto const app = install("Demo", app_origin);
    auto const other = install("Other", "https://other.example");
    open(app);
    open(other);
    std::string const token = token_of(app);
    std::string const other_token = token_of(other);

    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> sender;
        std::string reply;
        // The event tells how far a call came: `bridge.reject` for token, window or origin,
        // `bridge.deny` for an unknown capability or a missing permission, `bridge.call` once the
        // handler has run, with `ok` false if it failed.
        Json audit;
    };
    // Each case passes the checks of the cases before it and fails at its own. A forged token
    // belongs to no app, so its record has a null `app_id`; a token from another window is
    // recorded under the app that owns the token, not the one that posted it.
    std::vector<Case> const cases {
        { "forged token", request(std::string(64, 'a'), "sys.info", Json::object()), {},
            bridge_error("c1", "EAUTH", "会话无效或已过期"),
            { { "app_id", nullptr },
                { "detail", { { "cap", "sys.info" }, { "code", "EAUTH" }, { "reason", "token" } } },
                { "event", "bridge.reject" } } },
        { "token of another window", request(other_token, "sys.info", Json::object()), {},
            bridge_error("c1", "EAUTH", "窗口实例不匹配"),
            { { "app_id", other }, { "detail", { { "cap", "sys.info" }, { "code", "EAUTH" }, { "reason", "window" } } },
                { "event", "bridge.reject" } } },
        { "page of another origin", request(token, "sys.info", Json::object()), "https://evil.example/x",
            bridge_error("c1", "EPERM", "来源 origin 不匹配：https://evil.example"),
            { { "app_id", app },
                { "detail",
                    { { "cap", "sys.info" }, { "code", "EPERM" }, { "expected", app_origin },
                        { "from", "https://evil.example" }, { "reason", "origin" } } },
                { "event", "bridge.reject" } } },
        { "page without an origin", request(token, "sys.info", Json::object()), "about:blank",
            bridge_error("c1", "EPERM", "来源 origin 不匹配：?"),
            { { "app_id", app },
                { "detail",
                    { { "cap", "sys.info" }, { "code", "EPERM" }, { "expected", app_origin }, { "from", nullptr },
                        { "reason", "origin" } } },
                { "event", "bridge.reject" } } },
        { "unknown capability", request(token, "fs.format", Json::object()), {},
            bridge_error("c1", "EUNSUPPORTED", "未知能力: fs.format"),
            { { "app_id", app }, { "detail", { { "cap", "fs.format" }, { "code", "EUNSUPPORTED" } } },
                { "event", "bridge.deny" } } },
        { "missing permission", request(token, "hotkey.list", Json::object()), {},
            bridge_error("c1", "EPERM", "缺少权限: hotkey.global"),
            { { "app_id", app },
                { "detail", { { "cap", "hotkey.list" }, { "code", "EPERM" }, { "need", "hotkey.global" } } },
                { "event", "bridge.deny" } } },
        { "capability failing", request(token, "ev.publish", Json::object()), {},
            bridge_error("c1", "EINVAL", "缺少 topic"),
            { { "app_id", app }, { "detail", { { "cap", "ev.publish" }, { "code", "EINVAL" }, { "ok", false } } },
                { "event", "bridge.call" } } },
        { "no args member runs with an empty object",
            R"({"__nimbrel__":1,"id":"c1","token":")" + token + R"(","cap":"ev.publish"})", {},
            bridge_error("c1", "EINVAL", "缺少 topic"),
            { { "app_id", app }, { "detail", { { "cap", "ev.publish" }, { "code", "EINVAL" }, { "ok", false } } },
                { "event", "bridge.call" } } },
        { "capability answering", request(token, "ev.publish", { { "topic", "t.one" } }), {},
            bridge_ok("c1", R"({"delivered":1})"),
            { { "app_id", app }, { "detail", { { "cap", "ev.publish" }, { "ok", true }, { "topic", "t.one" } } },
                { "event", "bridge.call" } } },
    };
    for (auto const& c : cases) {
        std::size_t const before = audit_records().size();
        auto const scripts = send(app, c.text, c.sender);
        ASSERT_FALSE(scripts.empty()) << c.name;
        // The last script is the reply. A publication that reaches the sending page puts its event
        // script there first, so in the final case the reply is not the only one.
        EXPECT_EQ(scripts.back(), c.reply) << c.name;
        std::vector<Json> const expected { c.audit };
        EXPECT_EQ(audit_since(before), expected) << c.name;
    }
}

// A call record copies arguments: one of megabytes used to fill the day's audit file, and every
// later record of every app and of the shell was lost.
// A library exception escaping a handler answers with a fixed text; its own text goes to the log.
TEST_F(AppRuntime, AnEscapedExceptionAnswersAFixedTextAndIsLogged)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    // Adding a handler under a name already in use replaces the old one. The thrown text holds a
    // file path, which may reach the log but must not reach the page.
    shell->runtime().capabilities().add("sys.info", [](CapabilityCall const&) -> CapabilityOutcome {
        throw std::runtime_error("parse error at /home/someone/secret.json");
    });
    EXPECT_EQ(send(app, request(token_of(app), "sys.info", Json::object())).back(),
        bridge_error("c1", "EIO", "内部错误，调用未完成"));
    EXPECT_NE(err.str().find("能力 sys.info 内部错误: parse error at /home/someone/secret.json"), std::string::npos)
        << err.str();
}

TEST_F(AppRuntime, AHugeArgumentLeavesABoundedRecordAndTheLogWorking)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    std::string const token = token_of(app);
    std::size_t const before = audit_records().size();
    // Big enough to swamp a log that copied it, yet within the length allowed for a message, since
    // the call is answered.
    std::string const huge(17 * 1024 * 1024, 'p');
    ASSERT_FALSE(send(app, request(token, "sys.info", { { "path", huge } }, "big")).empty());
    ASSERT_FALSE(send(app, request(token, "sys.info", Json::object(), "small")).empty());
    EXPECT_EQ(reply("u", "apps.uninstall", { { "app_id", app } }), testing_support::ok_reply("u", R"({"ok":true})"));
    // The big argument is cut to its first 120 characters. The small call and the uninstall after
    // it show that the log still takes records. The uninstall is looked for at the back because
    // closing the running app may add records before it.
    auto const records = audit_since(before);
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0],
        line(app, "bridge.call", { { "cap", "sys.info" }, { "ok", true }, { "path", std::string(120, 'p') } }));
    EXPECT_EQ(records[1], line(app, "bridge.call", { { "cap", "sys.info" }, { "ok", true } }));
    EXPECT_EQ(records.back()["event"], "uninstall");
}

// Three 200 MB messages used to be parsed before anything looked at their size (1.5 GB more
// resident). Longer than the largest legal call: refused unread, no reply, one refusal record.
TEST_F(AppRuntime, MessagesLongerThanAnyLegalCallAreRefusedUnread)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    std::string const token = token_of(app);
    // Builds a call of exactly `length` bytes: the request is made with empty data first, then
    // filled up inside the quotes. The searched text has 8 characters, so the insertion starts
    // just behind the opening quote. If the empty request has 150 bytes and 1000 are wanted, 850
    // go in.
    auto const publish_of_length = [&](std::size_t length) {
        auto text = request(token, "ev.publish", { { "topic", "t.big" }, { "data", "" } });
        text.insert(text.find(R"("data":")") + 8, length - text.size(), 'x');
        return text;
    };
    std::size_t const before = audit_records().size();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(send(app, publish_of_length(max_bridge_message_bytes + 1)).empty());
    }
    // The record names the app although the message was refused unread, so the app here is known
    // from the window and not from the token.
    Json const refusal = line(app, "bridge.reject",
        { { "bytes", max_bridge_message_bytes + 1 }, { "code", "ETOOLARGE" }, { "reason", "size" } });
    EXPECT_EQ(audit_since(before), (std::vector<Json> { refusal, refusal, refusal }));

    // One at the limit is still read, and answered by the capability itself.
    auto const at_limit = send(app, publish_of_length(max_bridge_message_bytes));
    ASSERT_FALSE(at_limit.empty());
    EXPECT_EQ(at_limit.back(), bridge_error("c1", "ETOOLARGE", "事件 payload 超过 64KB"));
}

// A burst of calls (20k once held the tray and panel still for seconds) waits for the loop in the
// app's own queue, which is bounded: past it a call is answered EBUSY at once, so the shell's
// memory stays bounded; the calls before it are all handled, in order.
TEST_F(AppRuntime, ABurstBeyondTheAppsQueueIsRefusedBusy)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    std::string const token = token_of(app);
    FakeWebView* view = view_of(app);
    view->evaluated.clear();
    // A capability the web view's callback does not run itself: every call of the burst queues.
    std::size_t const burst = max_queued_app_messages + 5;
    // The loop does not run between these posts, so nothing drains the queue while it fills.
    for (std::size_t i = 0; i < burst; ++i) {
        view->post_message(request(token, "test.queued", Json::object(), "c" + std::to_string(i)));
    }
    platform.run_until_idle();
    std::vector<std::string> busy;
    std::vector<std::string> handled;
    for (auto const& script : view->evaluated) {
        // Finds the parenthesis, quote and `c` that open the argument list, then steps over the
        // first two characters to the id, which runs to the next quote. From `_resolve("c12",
        // false` this takes `c12`.
        auto const id_at = script.find("(\"c") + 2;
        auto const id = script.substr(id_at, script.find('"', id_at) - id_at);
        // The capability does not exist, so a call that gets its turn is answered as unknown. That
        // tells it apart from a call turned away at the full queue.
        if (script.find("\"EBUSY\"") != std::string::npos) {
            busy.push_back(id);
        } else if (script.find("未知能力: test.queued") != std::string::npos) {
            handled.push_back(id);
        }
    }
    std::vector<std::string> expected_busy;
    for (std::size_t i = max_queued_app_messages; i < burst; ++i) {
        expected_busy.push_back("c" + std::to_string(i));
    }
    // Comparing the ids in order, and not just their number, shows that the refused calls are the
    // latest ones and that none was refused early.
    EXPECT_EQ(busy, expected_busy);
    ASSERT_EQ(handled.size(), max_queued_app_messages);
    EXPECT_EQ(handled.front(), "c0");
    EXPECT_EQ(handled.back(), "c" + std::to_string(max_queued_app_messages - 1));

    // Once the queue has drained the app is served again.
    EXPECT_EQ(send(app, request(token, "test.queued", Json::object())).back(),
        bridge_error("c1", "EUNSUPPORTED", "未知能力: test.queued"));
}

TEST_F(AppRuntime, TheGateReadsTheStoreOnEveryCall)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    std::string const token = token_of(app);
    // With a handler in place, the permission alone decides whether the call succeeds.
    shell->runtime().capabilities().add("hotkey.list", [](CapabilityCall const&) -> CapabilityOutcome {
        return Json { { "bindings", Json::array() } };
    });

    // Capabilities without a permission pass with no grant at all.
    auto const ungated = request(token, "sys.info", Json::object());
    auto const info = send(app, ungated).back();
    EXPECT_TRUE(info.starts_with(R"(window.__NIMBREL__ && window.__NIMBREL__._resolve("c1", true, {"app_id":")" + app))
        << info;
    // The name stays in the capability table and just the handler goes, so the call must fail the
    // way an unknown capability does.
    shell->runtime().capabilities().remove("sys.info");
    EXPECT_EQ(send(app, ungated).back(), bridge_error("c1", "EUNSUPPORTED", "未知能力: sys.info"))
        << "a table capability without a handler never pretends to succeed";

    EXPECT_EQ(send(app, request(token, "hotkey.list", Json::object())).back(),
        bridge_error("c1", "EPERM", "缺少权限: hotkey.global"));
    // No grant refresh follows this change or the revocation below, and the very next call already
    // obeys each. Calls through the bridge are therefore decided by the store and not by a
    // snapshot taken at opening.
    ASSERT_TRUE(shell->store().set_permission(app, "hotkey.global", PermissionChange::grant).has_value());
    EXPECT_EQ(send(app, request(token, "hotkey.list", Json::object())).back(), bridge_ok("c1", R"({"bindings":[]})"));
    ASSERT_TRUE(shell->store().set_permission(app, "hotkey.global", PermissionChange::revoke).has_value());
    EXPECT_EQ(send(app, request(token, "hotkey.list", Json::object())).back(),
        bridge_error("c1", "EPERM", "缺少权限: hotkey.global"));

    for (auto const& cap : capability_table()) {
        if (cap.permission.empty()) {
            // The gate is called directly for each capability in the table that names no
            // permission. It must let the app pass and leave no audit record.
            std::size_t const before = audit_records().size();
            EXPECT_TRUE(permission_gate(shell->store(), shell->audit(), app, cap.name).has_value()) << cap.name;
            EXPECT_EQ(audit_records().size(), before);
        }
    }
}

TEST_F(AppRuntime, DeferredRepliesReachTheWindowOrAreDroppedWhenItClosed)
{
    start();
    auto const app = install("Demo", app_origin, { "net.fetch" });
    open(app);
    std::vector<CapabilityCall> kept;
    // Keeps a copy of the call and returns the marker for a later answer, so the page gets no
    // script yet and the test can look at the call afterwards.
    shell->runtime().capabilities().add("net.fetch", [&](CapabilityCall const& call) -> CapabilityOutcome {
        kept.push_back(call);
        return AnswersLater {};
    });
    std::size_t const before = audit_records().size();
    auto const args = Json { { "host", "api.example" }, { "url", "https://api.example/x" } };
    EXPECT_TRUE(send(app, request(token_of(app), "net.fetch", args, "c9")).empty());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].request_id, "c9");
    EXPECT_EQ(kept[0].window_label, "main");
    // The record is written when the call is taken on, not when the answer comes: `ok` is true and
    // `pending` marks it as open. The host is recorded, the full address is not.
    std::vector<Json> const pending { line(app, "bridge.call",
        { { "cap", "net.fetch" }, { "host", "api.example" }, { "ok", true }, { "pending", true } }) };
    EXPECT_EQ(audit_since(before), pending);

    // An answer finds its page by app id, window label and request id, so the three must match
    // those of the kept call.
    shell->post(CapabilityReply { app, "main", "c9", Json { { "status", 200 } } });
    platform.run_until_idle();
    EXPECT_EQ(view_of(app)->evaluated.back(), bridge_ok("c9", R"({"status":200})"));

    ASSERT_EQ(reply("s", "apps.stop", { { "app_id", app } }), testing_support::ok_reply("s", R"({"ok":true})"));
    shell->post(CapabilityReply { app, "main", "c9", Error::io("late") });
    shell->post(CapabilityReply { app, "overlay:gone", "c9", Error::io("late") });
    // A count above zero shows that the loop really took up the late answers, one for the closed
    // main window and one for an overlay that never existed.
    EXPECT_GT(platform.run_until_idle(), 0u) << "a reply for a closed window is dropped quietly";
}

TEST_F(AppRuntime, OpenUsesDefaultsAndGrantsAndCloseRemembersTheGeometry)
{
    start();
    auto const app = install("Demo", app_origin, { "window.topmost", "window.frameless" });
    open(app);
    FakeWindow* window = window_of(app);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title, "Demo");
    // With no stored geometry the defaults apply and no position is asked for. The two granted
    // permissions are what put the window on top and take away its frame.
    EXPECT_EQ(window->options.inner_size, (Size { 1100, 760 }));
    EXPECT_EQ(window->options.min_inner_size, (Size { 320, 240 }));
    EXPECT_FALSE(window->options.position.has_value());
    EXPECT_TRUE(window->options.always_on_top);
    EXPECT_FALSE(window->options.decorated);
    FakeWebView* view = window->fake_web_view();
    EXPECT_EQ(view->options().profile_dir, data_root() / "webview" / app);
    EXPECT_TRUE(std::filesystem::is_directory(data_root() / "webview" / app));
    EXPECT_EQ(view->loaded_urls, std::vector<std::string> { "https://app.example/app/" });
    // One script hands the page its token, its window id and whether it has to draw its own frame.
    ASSERT_EQ(view->init_scripts.size(), 1u);
    std::string const token = token_of(app);
    EXPECT_TRUE(is_identifier(token));
    EXPECT_NE(view->init_scripts[0].find("\"token\":\"" + token + "\""), std::string::npos);
    EXPECT_NE(view->init_scripts[0].find("\"frameless\":true"), std::string::npos);
    EXPECT_NE(view->init_scripts[0].find("\"window_id\":\"main\""), std::string::npos);

    // A second open focuses the window instead of making another.
    std::size_t const windows = platform.windows().size();
    // Minimized first, so that the second open has to restore the window as well as focus it.
    window->minimize();
    open(app);
    EXPECT_EQ(platform.windows().size(), windows);
    EXPECT_FALSE(window->is_minimized);
    EXPECT_TRUE(window->focused);

    // The user moves and resizes it on a 2x screen, then closes it.
    window->scale = 2.0;
    window->user_move({ 140, 90 });
    // Sizes are stored divided by the scale and rounded: 1601 / 2 gives 801 and 1000 / 2 gives
    // 500. The position is stored as it is, 140 and 90, despite the 2x screen.
    window->user_resize({ 1601, 1000 });
    platform.run_until_idle();
    std::size_t const before = audit_records().size();
    // Throws away what the panel received so far, so the refresh caused by the close stands alone
    // below.
    take_scripts();
    window->user_close();
    platform.run_until_idle();
    EXPECT_EQ(shell->runtime().app_window(app), nullptr);
    EXPECT_EQ(platform.windows().size(), windows - 1);
    EXPECT_EQ(take_scripts(), std::vector<std::string> { "window.nimbrelPanel && window.nimbrelPanel.refresh();" });
    auto const prefs = shell->store().get_window_prefs(app);
    ASSERT_TRUE(prefs && *prefs);
    EXPECT_EQ((*prefs)->width, 801);
    EXPECT_EQ((*prefs)->height, 500);
    EXPECT_EQ((*prefs)->x, 140);
    EXPECT_EQ((*prefs)->y, 90);
    EXPECT_FALSE((*prefs)->topmost) << "the stored style flags stay as they were";
    std::vector<Json> const closed { line(app, "app.close", Json::object()) };
    EXPECT_EQ(audit_since(before), closed);
    // The session ends with its window, so the old token is of no more use; the reopened app gets
    // a new one.
    EXPECT_EQ(shell->runtime().sessions().find(token), nullptr);

    open(app);
    FakeWindow* again = window_of(app);
    EXPECT_EQ(again->options.inner_size, (Size { 801, 500 }));
    EXPECT_EQ(again->options.position, (Point { 140, 90 }));
    EXPECT_NE(token_of(app), token);
}

TEST_F(AppRuntime, CloseRunsTheTeardownHooksInOrderAndOpenHooksAfterTheSession)
{
    start();
    auto const app = install("Demo", app_origin);
    std::vector<std::string> seen;
    // The hook notes whether a session exists at the moment it runs, so an opening hook may rely
    // on the session being registered.
    shell->runtime().on_app_opened([&](std::string const& id) {
        seen.push_back("opened " + id + (shell->runtime().sessions().size() == 1 ? " with session" : ""));
    });
    shell->runtime().on_app_closing([&](std::string const& id) { seen.push_back("overlays " + id); });
    shell->runtime().on_app_closing([&](std::string const& id) { seen.push_back("hotkeys " + id); });
    open(app);
    ASSERT_EQ(reply("s", "apps.stop", { { "app_id", app } }), testing_support::ok_reply("s", R"({"ok":true})"));
    // Stopping an app that is already closed succeeds and does nothing: each closing hook appears
    // once in the list below, in the order of registration.
    ASSERT_EQ(reply("s", "apps.stop", { { "app_id", app } }), testing_support::ok_reply("s", R"({"ok":true})"));
    EXPECT_EQ(
        seen, (std::vector<std::string> { "opened " + app + " with session", "overlays " + app, "hotkeys " + app }));
}

TEST_F(AppRuntime, TheNavigationGuardAllowsTheOriginAndReportsTheFirstBlockOnce)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    FakeWebView* view = view_of(app);
    struct Case {
        std::string url;
        NavigationDecision expected;
    };
    // The comparison is by origin. Port 443 is the default of https and so still the same origin,
    // while another scheme, port or host is not. The empty page is let through as well; `data:`
    // and `file:` addresses are blocked.
    std::vector<Case> const cases { { "https://app.example/other/path?q=1", NavigationDecision::allow },
        { "about:blank", NavigationDecision::allow }, { "https://app.example:443/x", NavigationDecision::allow },
        { "http://app.example/", NavigationDecision::block },
        { "https://app.example:8443/", NavigationDecision::block },
        { "https://evil.example/", NavigationDecision::block }, { "data:text/html,hi", NavigationDecision::block },
        { "file:///etc/passwd", NavigationDecision::block } };
    std::size_t const before = audit_records().size();
    take_scripts();
    std::vector<Json> expected_audit;
    for (auto const& c : cases) {
        EXPECT_EQ(view->navigate(c.url), c.expected) << c.url;
        if (c.expected == NavigationDecision::block) {
            expected_audit.push_back(
                Json { { "app_id", app }, { "detail", { { "url", c.url } } }, { "event", "nav.blocked" } });
        }
    }
    platform.run_until_idle();
    EXPECT_EQ(audit_since(before), expected_audit);
    // Five blocked navigations leave five audit records but a single alert, which names the first
    // address.
    EXPECT_EQ(take_scripts(),
        std::vector<std::string> { "window.nimbrelPanel && window.nimbrelPanel.onAlert("
                                   "\"已拦截「http://app.example/」跳转到非注册来源，请在应用内完成导航。\");" });
}

TEST_F(AppRuntime, ABlockedNavigationAlertKeptForTheNextShowGoesWithItsApp)
{
    auto const contains = [](std::vector<std::string> const& scripts, std::string_view part) {
        return std::ranges::any_of(scripts, [&](std::string const& s) { return s.find(part) != std::string::npos; });
    };
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    ASSERT_EQ(view_of(app)->navigate("https://evil.example/"), NavigationDecision::block);
    platform.run_until_idle();
    // The open panel is told at once, and `take_scripts` empties the list, so an alert seen after
    // this point could only be the kept one.
    ASSERT_TRUE(contains(take_scripts(), "onAlert("));
    shell->runtime().close_app(app);
    shell->show_panel();
    auto const scripts = take_scripts();
    // Without the proof that the panel was shown again, the missing alert in the next check would
    // mean nothing.
    EXPECT_TRUE(contains(scripts, "onShow("));
    EXPECT_FALSE(contains(scripts, "onAlert(")) << "the app it was about has closed";
}

TEST_F(AppRuntime, PageDownloadsAreRefusedAndAuditedWithAShortPath)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    std::size_t const before = audit_records().size();
    // The path starts with 32 plain characters: a slash, 30 letters and a slash. A Chinese
    // character takes 9 once percent-encoded, so the cut at 40 falls inside the first of them; a
    // shortened path need not end on a whole character.
    std::string const long_path = "/" + std::string(30, 'a') + "/歌曲名字很长很长很长很长.mp3";
    EXPECT_EQ(view_of(app)->start_download("https://cdn.example:8080" + long_path), DownloadDecision::cancel);
    EXPECT_EQ(view_of(app)->start_download("not a url"), DownloadDecision::cancel);
    platform.run_until_idle();
    auto const records = audit_since(before);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["event"], "page.download.denied");
    EXPECT_EQ(records[0]["detail"]["host"], "cdn.example");
    // The path is percent-encoded by the parser; 40 characters of it are kept.
    EXPECT_EQ(records[0]["detail"]["path"].get<std::string>().size(), 40u);
    // An address that cannot be parsed has no host, and its text is recorded as the path, so the
    // refusal still leaves a trace.
    EXPECT_EQ(records[1]["detail"], (Json { { "host", "" }, { "path", "not a url" } }));
}

TEST_F(AppRuntime, ARefusedPageDownloadIsExplainedInTheAppWindow)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    // Cleared so that the one script counted below is the explanation. The download comes from the
    // app's own origin and is refused all the same.
    view_of(app)->evaluated.clear();
    EXPECT_EQ(view_of(app)->start_download("https://app.example/report.pdf"), DownloadDecision::cancel);
    platform.run_until_idle();
    ASSERT_EQ(view_of(app)->evaluated.size(), 1u);
    EXPECT_NE(view_of(app)->evaluated[0].find("此应用须通过它自己的下载功能保存文件"), std::string::npos);
}

TEST_F(AppRuntime, AppWindowsCarryTheirAppAndFollowThePageTitle)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    FakeWindow* window = window_of(app);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->options.app_id, app);
    // The callback the web view holds is called directly, as a page would do by changing its
    // title.
    auto const& retitle = view_of(app)->options().on_title_changed;
    ASSERT_TRUE(retitle);
    retitle("Inbox");
    EXPECT_EQ(window->title, "Inbox — Demo");
    // An empty page title leaves the app's name alone, without the dash.
    retitle("");
    EXPECT_EQ(window->title, "Demo");
}

TEST_F(AppRuntime, NewWindowsOfOtherOriginsOpenInTheBrowserAndTheRestAreRefused)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    auto const& request_window = view_of(app)->options().on_new_window;
    ASSERT_TRUE(request_window);
    std::size_t const before = audit_records().size();
    request_window("https://docs.example/guide");
    request_window("https://app.example/other");
    request_window("javascript:alert(1)");
    platform.run_until_idle();
    // Set after the loop has dealt with the first three requests, so it affects the last one and
    // not the earlier opening.
    platform.fail_open = Error::io("no handler");
    request_window("https://help.example/");
    platform.run_until_idle();
    EXPECT_EQ(platform.opened_urls, std::vector<std::string> { "https://docs.example/guide" });
    // A failed opening is still recorded as `nav.external`, with the error added, and its address
    // does not appear among the opened ones. The two refused requests give their reason: the app's
    // own origin, or a scheme that is not passed on to the browser.
    std::vector<Json> const expected {
        line(app, "nav.external", { { "url", "https://docs.example/guide" } }),
        line(app, "nav.popup.denied", { { "reason", "same-origin" }, { "url", "https://app.example/other" } }),
        line(app, "nav.popup.denied", { { "reason", "scheme" }, { "url", "javascript:alert(1)" } }),
        line(app, "nav.external", { { "error", "no handler" }, { "url", "https://help.example/" } }),
    };
    EXPECT_EQ(audit_since(before), expected);
}

TEST_F(AppRuntime, BrowserPermissionsFollowTheGrantSnapshot)
{
    start();
    auto const app = install("Demo", app_origin, { "notify" });
    open(app);
    FakeWebView* view = view_of(app);
    // The app was installed with `notify` and nothing else beyond the base permissions, so the
    // other kinds must be refused.
    EXPECT_EQ(view->request_permission(PermissionKind::notification), PermissionDecision::allow);
    EXPECT_EQ(view->request_permission(PermissionKind::clipboard_read), PermissionDecision::deny);
    EXPECT_EQ(view->request_permission(PermissionKind::geolocation), PermissionDecision::deny);
    EXPECT_EQ(view->request_permission(PermissionKind::media_capture), PermissionDecision::deny);

    ASSERT_TRUE(shell->store().set_permission(app, "clipboard", PermissionChange::grant).has_value());
    EXPECT_EQ(view->request_permission(PermissionKind::clipboard_read), PermissionDecision::deny)
        << "the snapshot changes only with a refresh";
    // These answers come from a snapshot of the grants, so a change in the store takes effect here
    // only after a refresh. Code that grants or revokes such a permission on an open app has to
    // refresh it too.
    shell->runtime().refresh_grants(app);
    EXPECT_EQ(view->request_permission(PermissionKind::clipboard_read), PermissionDecision::allow);
    ASSERT_TRUE(shell->store().set_permission(app, "notify", PermissionChange::revoke).has_value());
    shell->runtime().refresh_grants(app);
    EXPECT_EQ(view->request_permission(PermissionKind::notification), PermissionDecision::deny);
}

TEST_F(AppRuntime, ADeadWebProcessShowsTheNoticeAndTheReloadGetsAFreshToken)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    std::string const old_token = token_of(app);
    std::size_t const before = audit_records().size();
    view_of(app)->kill_process();
    platform.run_until_idle();
    std::vector<Json> const crashed { line(app, "webview.crash", { { "window_id", "main" } }) };
    EXPECT_EQ(audit_since(before), crashed);
    FakeWebView* view = view_of(app);
    // The notice must contain the reload label and the start address as a quoted string, ready for
    // its script.
    EXPECT_NE(view->html.find("重新加载"), std::string::npos);
    EXPECT_NE(view->html.find("\"https://app.example/app/\""), std::string::npos);
    std::string const token = token_of(app);
    EXPECT_NE(token, old_token);
    // One script and not two: the one with the old token has been replaced, so a reloaded page
    // cannot pick up the dead session.
    ASSERT_EQ(view->init_scripts.size(), 1u);
    EXPECT_NE(view->init_scripts[0].find(token), std::string::npos);

    // The notice's button navigates back to the app, which the guard lets through.
    EXPECT_EQ(view->navigate("https://app.example/app/"), NavigationDecision::allow);
    // The old token is refused exactly like one that never existed, while the new one works at
    // once in the same window.
    EXPECT_EQ(send(app, request(old_token, "ev.publish", { { "topic", "x" } })).back(),
        bridge_error("c1", "EAUTH", "会话无效或已过期"));
    EXPECT_EQ(
        send(app, request(token, "ev.publish", { { "topic", "x" } })).back(), bridge_ok("c1", R"({"delivered":1})"));
}

// Overlay windows as the overlay feature would provide them.
struct FakeOverlays {
    std::map<std::string, std::unique_ptr<Window>> windows;
};

TEST_F(AppRuntime, EventsReachTheTargetsAndAreCoalescedPerTopic)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    FakeOverlays overlays;
    std::map<std::string, std::string> tokens;
    // Does by hand what is needed for an overlay to take part: a window, a web view with the
    // runtime's own options and a fresh token, and a session under the overlay's label.
    for (std::string const name : { "overlay:mini", "overlay:lyrics" }) {
        auto window = platform.create_window({});
        ASSERT_TRUE(window.has_value());
        tokens[name] = new_identifier();
        ASSERT_TRUE((*window)->attach_web_view(
            shell->runtime().app_web_view_options(app, name, app_origin, tokens[name], false)));
        (*window)->web_view()->load_url("https://app.example/overlay.html");
        // Ties the token to app, label, origin and window. Without this entry the overlay's
        // messages would be refused for their token.
        shell->runtime().sessions().add(tokens[name], BridgeSession { app, name, app_origin, (*window)->id() });
        overlays.windows[name] = std::move(*window);
    }
    OverlayHooks hooks;
    // Both hooks read the map when they are called, so they reflect the windows it holds at that
    // moment. An unknown label gives a null view.
    hooks.labels = [&](std::string_view) {
        std::vector<std::string> labels;
        for (auto const& [label, w] : overlays.windows) {
            labels.push_back(label);
        }
        return labels;
    };
    hooks.view = [&](std::string_view, std::string_view label) -> WebView* {
        auto it = overlays.windows.find(std::string(label));
        return it == overlays.windows.end() ? nullptr : it->second->web_view();
    };
    shell->runtime().set_overlay_hooks(hooks);
    auto overlay_view
        = [&](std::string const& label) { return platform.window(overlays.windows[label]->id())->fake_web_view(); };
    // Publishes from one window and returns the sender's reply together with the labels of the
    // windows that got the event, listed in the fixed order main, lyrics, mini.
    auto post_from = [&](std::string const& label, Json args) {
        FakeWebView* from = label == "main" ? view_of(app) : overlay_view(label);
        std::string const token = label == "main" ? token_of(app) : tokens[label];
        // All three are emptied, so an event left over from an earlier publication is not counted
        // again.
        for (auto* v : { view_of(app), overlay_view("overlay:mini"), overlay_view("overlay:lyrics") }) {
            v->evaluated.clear();
        }
        from->post_message(request(token, "ev.publish", std::move(args)));
        platform.run_until_idle();
        // The reply is the sender's last script even when the sender receives its own event,
        // because the event script arrives before it.
        std::string answer = from->evaluated.empty() ? "" : from->evaluated.back();
        std::vector<std::string> receivers;
        for (auto const& [name, v] : std::vector<std::pair<std::string, FakeWebView*>> { { "main", view_of(app) },
                 { "overlay:lyrics", overlay_view("overlay:lyrics") },
                 { "overlay:mini", overlay_view("overlay:mini") } }) {
            for (auto const& script : v->evaluated) {
                if (script.starts_with("window.__NIMBREL_EV__")) {
                    receivers.push_back(name);
                }
            }
        }
        return std::pair { answer, receivers };
    };

    struct Case {
        std::string from;
        std::string target;
        std::string answer;
        std::vector<std::string> receivers;
    };
    // `others` leaves out the sender, `main` reaches the main window alone and `all` includes the
    // sender. The label of a single overlay does not address that overlay: the event goes to all
    // three windows.
    std::vector<Case> const cases {
        { "overlay:mini", "others", R"({"delivered":2})", { "main", "overlay:lyrics" } },
        { "main", "others", R"({"delivered":2})", { "overlay:lyrics", "overlay:mini" } },
        { "overlay:lyrics", "main", R"({"delivered":1})", { "main" } },
        { "main", "all", R"({"delivered":3})", { "main", "overlay:lyrics", "overlay:mini" } },
        { "main", "overlay:mini", R"({"delivered":3})", { "main", "overlay:lyrics", "overlay:mini" } },
    };
    // A new topic for each case, t1, t2 and so on, keeps coalescing out of the picture, since the
    // test does not move the monotonic clock between the cases.
    int topic = 0;
    for (auto const& c : cases) {
        auto const [answer, receivers] = post_from(
            c.from, { { "topic", "t" + std::to_string(++topic) }, { "target", c.target }, { "data", { { "n", 1 } } } });
        EXPECT_EQ(answer, bridge_ok("c1", c.answer)) << c.from << " " << c.target;
        EXPECT_EQ(receivers, c.receivers) << c.from << " " << c.target;
    }

    // The delivery script carries topic, payload and who sent it.
    overlay_view("overlay:mini")->evaluated.clear();
    // Sets the wall clock, so the `ts` value in the script is known. Coalescing is steered by the
    // separate monotonic clock further down.
    clock = 1'900'000'000'000;
    post_from("main", { { "topic", "lyric.line" }, { "data", "</script>\u2028" } });
    EXPECT_EQ(overlay_view("overlay:mini")->evaluated.back(),
        R"(window.__NIMBREL_EV__ && window.__NIMBREL_EV__("lyric.line", "<\/script>\u2028", {"from":"main","ts":1900000000000});)");

    // Coalescing: within 33 ms of the last delivered publication of the same app and topic.
    monotonic = 10'000;
    EXPECT_EQ(post_from("main", { { "topic", "tick" } }).first, bridge_ok("c1", R"({"delivered":3})"));
    monotonic = 10'032;
    auto const coalesced = post_from("main", { { "topic", "tick" } });
    EXPECT_EQ(coalesced.first, bridge_ok("c1", R"({"coalesced":true,"delivered":0})"));
    EXPECT_TRUE(coalesced.second.empty());
    // Another topic published at the same moment is delivered, so the wait is kept separately for
    // each topic.
    EXPECT_EQ(post_from("main", { { "topic", "tock" } }).first, bridge_ok("c1", R"({"delivered":3})"));
    // Exactly 33 ms after the delivery at 10000, which is enough. If the dropped publication at
    // 10032 had restarted the wait, this one would come 1 ms after it and be dropped as well.
    monotonic = 10'033;
    EXPECT_EQ(post_from("main", { { "topic", "tick" } }).first, bridge_ok("c1", R"({"delivered":3})"));
}

TEST_F(AppRuntime, PublishChecksTopicAndPayloadSize)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    std::string const token = token_of(app);
    // Both sides of each limit are tried: topics of 64 and 65 characters, payloads of 65536 and
    // 65537 bytes. A topic that is not a string is reported as missing, not as malformed.
    struct Case {
        Json args;
        std::string reply;
    };
    // 65536 bytes of JSON text: a string of 65534 characters plus its quotes.
    std::vector<Case> const cases {
        { { { "topic", std::string(64, 'a') } }, bridge_ok("c1", R"({"delivered":1})") },
        { { { "topic", std::string(65, 'a') } }, bridge_error("c1", "EINVAL", "topic 长度须在 1-64 之间") },
        { { { "topic", "" } }, bridge_error("c1", "EINVAL", "topic 长度须在 1-64 之间") },
        { { { "topic", "a b" } }, bridge_error("c1", "EINVAL", "topic 仅允许字母、数字、. _ -") },
        { { { "topic", "中" } }, bridge_error("c1", "EINVAL", "topic 仅允许字母、数字、. _ -") },
        { { { "topic", 5 } }, bridge_error("c1", "EINVAL", "缺少 topic") },
        { { { "topic", "big.ok" }, { "data", std::string(65534, 'x') } }, bridge_ok("c1", R"({"delivered":1})") },
        { { { "topic", "big.no" }, { "data", std::string(65535, 'x') } },
            bridge_error("c1", "ETOOLARGE", "事件 payload 超过 64KB") },
    };
    for (auto const& c : cases) {
        // The topics that succeed all differ, so none of these publications can be coalesced with
        // an earlier one. The failure text is cut to 80 characters, as some arguments are 64 KB
        // long.
        EXPECT_EQ(send(app, request(token, "ev.publish", c.args)).back(), c.reply) << c.args.dump().substr(0, 80);
    }
}

TEST_F(AppRuntime, WinChromeActionsAndErrors)
{
    start();
    auto const app = install("Demo", app_origin, { "window.frameless" });
    open(app);
    std::string const token = token_of(app);
    FakeWindow* window = window_of(app);
    // Two screens side by side, 1920 and 1280 wide, so their union is 3200 by 1080. The work areas
    // are lower, 1040 and 1000, which lets the checks below tell which of the two counts.
    platform.monitor_list = { Monitor { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, 1.0, true },
        Monitor { { 1920, 0, 1280, 1024 }, { 1920, 0, 1280, 1000 }, 1.0, false } };
    auto chrome = [&](Json args) { return send(app, request(token, "win.chrome", std::move(args))).back(); };
    std::string const ok = bridge_ok("c1", R"({"ok":true})");

    // The failing calls come first. Apart from a missing or unknown value, note that a window id
    // of the wrong form is EINVAL but a well-formed overlay label without a window is ENOENT, and
    // that a negative width counts as missing.
    EXPECT_EQ(chrome(Json::object()), bridge_error("c1", "EINVAL", "缺少 action"));
    EXPECT_EQ(chrome({ { "action", "spin" } }), bridge_error("c1", "EINVAL", "未知 action: spin"));
    EXPECT_EQ(
        chrome({ { "action", "start_resize" }, { "direction", "up" } }), bridge_error("c1", "EINVAL", "未知方向: up"));
    EXPECT_EQ(chrome({ { "action", "start_drag" }, { "window_id", "mini" } }),
        bridge_error("c1", "EINVAL", "未知 window_id"));
    EXPECT_EQ(chrome({ { "action", "start_drag" }, { "window_id", "overlay:mini" } }),
        bridge_error("c1", "ENOENT", "浮层不存在"));
    EXPECT_EQ(chrome({ { "action", "set_size" }, { "width", -1 }, { "height", 300 } }),
        bridge_error("c1", "EINVAL", "缺少 width"));
    EXPECT_EQ(chrome({ { "action", "set_size" }, { "width", 400 } }), bridge_error("c1", "EINVAL", "缺少 height"));

    // Without a direction the resize starts at the lower right corner.
    EXPECT_EQ(chrome({ { "action", "start_resize" } }), ok);
    EXPECT_EQ(window->resize_edges, std::vector<WindowEdge> { WindowEdge::south_east });
    EXPECT_EQ(chrome({ { "action", "start_drag" } }), ok);
    EXPECT_EQ(window->move_count, 1);
    EXPECT_EQ(chrome({ { "action", "toggle_maximize" } }), ok);
    EXPECT_TRUE(window->is_maximized);
    EXPECT_EQ(chrome({ { "action", "toggle_maximize" } }), ok);
    EXPECT_FALSE(window->is_maximized);
    EXPECT_EQ(chrome({ { "action", "minimize" } }), ok);
    EXPECT_TRUE(window->is_minimized);
    EXPECT_EQ(chrome({ { "action", "restore" } }), ok);
    EXPECT_FALSE(window->is_minimized);
    // Hiding ends neither the window nor the app, unlike `close` at the end of this test.
    EXPECT_EQ(chrome({ { "action", "hide_to_tray" } }), ok);
    EXPECT_FALSE(window->shown);
    EXPECT_TRUE(shell->runtime().app_window(app)) << "a hidden app keeps running";

    // set_size: clamped, the east edge kept, pulled back inside the monitors' union.
    window->position = Point { 1000, 100 };
    window->size = Size { 800, 600 };
    // The size asked for is raised to the minimum of 320 by 240. The right edge was at 1000 + 800
    // = 1800 and stays there, so the window moves to x = 1800 - 320 = 1480.
    EXPECT_EQ(chrome({ { "action", "set_size" }, { "width", 100 }, { "height", 100 }, { "anchor", "east" } }), ok);
    EXPECT_EQ(window->size, (Size { 320, 240 }));
    EXPECT_EQ(window->position, (Point { 1480, 100 }));
    window->position = Point { 3000, 900 };
    // The window is pulled back until it fits: x = 3200 - 500 = 2700 and y = 1080 - 400 = 680. The
    // y value shows that whole screens count and not work areas, which would give 640 at most.
    EXPECT_EQ(chrome({ { "action", "set_size" }, { "width", 500 }, { "height", 400 } }), ok);
    EXPECT_EQ(window->position, (Point { 2700, 680 }));
    // The new geometry is stored by `set_size` itself; the window has not been closed yet.
    auto const prefs = shell->store().get_window_prefs(app);
    ASSERT_TRUE(prefs && *prefs);
    EXPECT_EQ((*prefs)->width, 500);
    EXPECT_EQ((*prefs)->height, 400);
    EXPECT_EQ((*prefs)->x, 2700);
    EXPECT_EQ((*prefs)->y, 680);

    // close: the app ends and the answer finds no window.
    view_of(app)->evaluated.clear();
    // Posted directly, because `send` reads the view again after the loop has run, and by then the
    // window is gone.
    FakeWebView* view = view_of(app);
    view->post_message(request(token, "win.chrome", { { "action", "close" } }));
    platform.run_until_idle();
    EXPECT_EQ(shell->runtime().app_window(app), nullptr);
}

TEST_F(AppRuntime, PanelAppCommands)
{
    start();
    // The upper-case extension must still be taken as a PNG image. The content is not a real
    // picture: it is just encoded into the record.
    std::filesystem::path const icon = data_root() / "apps" / "x" / "icon.PNG";
    testing_support::write_file(icon, "PNGDATA");
    auto const app = install("Demo", app_origin, { "notify" }, icon.string());
    auto const other = install("another", "https://other.example", {}, (data_root() / "missing.png").string());
    open(app);
    // The granted counts include the three base permissions, so 3 stands for none declared and 4
    // for one. An icon file that does not exist gives a null icon and does not fail the list.
    EXPECT_EQ(reply("l", "apps.list"),
        testing_support::ok_reply("l",
            R"({"apps":[{"app_id":")" + other
                + R"(","declared_count":0,"granted_count":3,"icon":null,"name":"another","origin":"https://other.example","running":false},{"app_id":")"
                + app
                + R"(","declared_count":1,"granted_count":4,"icon":"data:image/png;base64,UE5HREFUQQ==","name":"Demo","origin":"https://app.example","running":true}]})"));

    EXPECT_EQ(reply("w", "win.list", { { "app_id", app } }),
        testing_support::ok_reply("w",
            R"({"windows":[{"click_through":false,"name":"main","topmost":false,"visible":true,"window_id":"main"}]})"));
    // An app that is installed but not running has an empty window list, not an error.
    EXPECT_EQ(reply("w", "win.list", { { "app_id", other } }), testing_support::ok_reply("w", R"({"windows":[]})"));
    // This command is meant for overlays. The main window is refused even though the app is open
    // and the window exists.
    EXPECT_EQ(reply("c", "win.control", { { "app_id", app }, { "window_id", "main" }, { "action", "close" } }),
        testing_support::error_reply("c", "EINVAL", "只能控制浮层窗口"));
    EXPECT_EQ(reply("c", "win.control", { { "app_id", app }, { "window_id", "overlay:mini" }, { "action", "close" } }),
        testing_support::error_reply("c", "ENOENT", "浮层不存在"));
    // The id has the right form but no record, so this is the case of an app that is not
    // installed.
    EXPECT_EQ(reply("o", "apps.open", { { "app_id", "0123456789abcdef" } }),
        testing_support::error_reply("o", "EIO", "应用不存在"));
    EXPECT_EQ(reply("o", "apps.open", Json::object()), testing_support::error_reply("o", "EINVAL", "缺少参数: app_id"));

    // Ids that are not 16 lower-case hex digits never reach a path.
    std::filesystem::create_directories(data_root() / "apps" / "keep");
    std::filesystem::create_directories(data_root() / "webview" / "keep");
    // Paths, a plain name, capitals and an id one digit short at 15. Uninstall and stop reject the
    // form itself, while opening reports that there is no such app.
    for (std::string const bad : { "..", "../apps", "keep", "0123456789ABCDEF", "0123456789abcde", "/tmp" }) {
        EXPECT_EQ(reply("u", "apps.uninstall", { { "app_id", bad } }),
            testing_support::error_reply("u", "EINVAL", "无效的 app_id"))
            << bad;
        EXPECT_EQ(
            reply("o", "apps.open", { { "app_id", bad } }), testing_support::error_reply("o", "EIO", "应用不存在"))
            << bad;
        EXPECT_EQ(reply("s", "apps.stop", { { "app_id", bad } }),
            testing_support::error_reply("s", "EINVAL", "无效的 app_id"))
            << bad;
    }
    EXPECT_TRUE(std::filesystem::is_directory(data_root() / "apps" / "keep"));
    EXPECT_TRUE(std::filesystem::is_directory(data_root() / "webview" / "keep"));

    // Uninstall closes the app, deletes its rows and its two directories.
    std::filesystem::create_directories(data_root() / "apps" / app / "data");
    ASSERT_TRUE(std::filesystem::is_directory(data_root() / "webview" / app));
    std::size_t const before = audit_records().size();
    EXPECT_EQ(reply("u", "apps.uninstall", { { "app_id", app } }), testing_support::ok_reply("u", R"({"ok":true})"));
    EXPECT_EQ(shell->runtime().app_window(app), nullptr);
    EXPECT_FALSE(std::filesystem::exists(data_root() / "apps" / app));
    EXPECT_FALSE(std::filesystem::exists(data_root() / "webview" / app));
    // Two levels: the outer value says the query worked, the inner one whether a row was found.
    // Looking at the outer alone would not show that the app is gone.
    auto const gone = shell->store().get_app(app);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    auto const records = audit_since(before);
    ASSERT_EQ(records.size(), 2u);
    // The running app is closed before it is deleted, and both steps are recorded in that order.
    EXPECT_EQ(records[0]["event"], "app.close");
    EXPECT_EQ(records[1], (Json { { "app_id", app }, { "detail", Json::object() }, { "event", "uninstall" } }));

    // An id that does not exist uninstalls fine and is still audited.
    EXPECT_EQ(reply("u", "apps.uninstall", { { "app_id", "0123456789abcdef" } }),
        testing_support::ok_reply("u", R"({"ok":true})"));
    // Skips the two records of the first uninstall, the closing and the removal, which leaves the
    // one for the unknown id.
    EXPECT_EQ(audit_since(before + 2).size(), 1u);
}

// A file its user cannot delete while the guard lives: in a read-only directory for a plain user,
// immutable for root (whom permissions do not stop). `ready` is false where neither works.
struct Undeletable {
    std::filesystem::path file;
    bool immutable { false };
    bool ready { false };

    // The file must exist already. `ready` may stay false for root, as not every file system
    // supports the immutable flag, and the test must then be skipped.
    explicit Undeletable(std::filesystem::path path)
        : file(std::move(path))
    {
        if (::geteuid() == 0) {
            immutable = true;
            ready = set_immutable(true);
        } else {
            // Deleting a file needs write permission on its directory and not on the file, so the
            // directory loses it. Read and search rights stay, so the file can still be found.
            std::filesystem::permissions(
                file.parent_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
            ready = true;
        }
    }
    // Lifts the protection, so the file can be deleted again once the guard is gone. The directory
    // gets full owner rights, not the mode it had before.
    ~Undeletable()
    {
        if (immutable) {
            set_immutable(false);
        } else {
            std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
        }
    }
    // A copy would lift the protection when it is destroyed, while the first guard is still relied
    // upon.
    Undeletable(Undeletable const&) = delete;
    Undeletable& operator=(Undeletable const&) = delete;

    // Returns false if the file cannot be opened or the flags cannot be read or written. Reading
    // access has to do: an immutable file cannot be opened for writing, so clearing the flag would
    // fail otherwise.
    bool set_immutable(bool on) const
    {
        int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            // The flags are read first and one bit is changed, so whatever other flags the file
            // has are written back unchanged.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
};

// Files an uninstall cannot delete are reported to the panel; the app itself is gone all the same.
TEST_F(AppRuntime, AnUninstallThatLeavesFilesBehindSaysSo)
{
    start();
    auto const app = install("Demo", app_origin);
    std::filesystem::path const kept = data_root() / "apps" / app / "data" / "kept.txt";
    testing_support::write_file(kept, "x");
    // Created after the file is written and kept to the end of the test, so the protection covers
    // the uninstall and the checks after it.
    Undeletable const guard(kept);
    if (!guard.ready) {
        GTEST_SKIP() << "no way to make a file undeletable here";
    }
    std::string const answer = reply("u", "apps.uninstall", { { "app_id", app } });
    std::string const expected_start
        = "window.nimbrelHost && window.nimbrelHost._resolve(\"u\", false, null, \"EIO\", \""
          "应用已卸载，但删除其文件失败: "
        + (data_root() / "apps" / app).string() + ": ";
    // Only the start is compared, since the text behind the path is the system's own reason and
    // depends on how the file was protected.
    EXPECT_TRUE(answer.starts_with(expected_start)) << answer;
    EXPECT_TRUE(std::filesystem::exists(kept));
    auto const gone = shell->store().get_app(app);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    // One directory that cannot be deleted does not keep the other from going, and the record is
    // removed as well.
    EXPECT_FALSE(std::filesystem::exists(data_root() / "webview" / app));
}

TEST_F(AppRuntime, ThePanelAnswersOnlyItsOwnDocument)
{
    start();
    take_scripts();
    Json const request { { "__nimbrel_shell__", 1 }, { "id", "s1" }, { "cmd", "shell.info" } };
    // The request is complete and valid, so its sender is the only reason for the silence. Posted
    // again below without that sender, the same text gets its answer.
    page()->post_message(request.dump(), "https://evil.example/");
    platform.run_until_idle();
    EXPECT_TRUE(take_scripts().empty());
    page()->post_message(request.dump());
    platform.run_until_idle();
    EXPECT_EQ(take_scripts().size(), 1u);

    // No hooks: the panel keeps its document, cancels downloads, refuses permissions.
    EXPECT_EQ(page()->navigate("https://evil.example/"), NavigationDecision::block);
    EXPECT_EQ(page()->start_download("https://evil.example/x.exe"), DownloadDecision::cancel);
    EXPECT_EQ(page()->request_permission(PermissionKind::notification), PermissionDecision::deny);
    // The address has not changed, so the blocked navigation really left the panel's document in
    // place.
    EXPECT_EQ(page()->url(), "about:blank");
}

// A call whose handler is safe in the web view's message callback is answered there when nothing
// waits in the loop's queue; any other call, and any call that finds work queued before it, takes
// its turn. A probe task posted right behind the message shows which happened.
TEST_F(AppRuntime, CallsRunInTheMessageCallbackOnlyWhenSafeAndNothingWaits)
{
    start();
    auto const app = install("Demo", app_origin);
    open(app);
    std::string const token = token_of(app);
    // What the loop is doing when the message arrives: nothing, holding queued work, or running a
    // nested loop from inside a task (the GTK loop's drain is then still under way).
    enum class Loop { idle, work_waits, in_nested_loop };
    struct Case {
        char const* name;
        bool panel;
        std::string cap;
        Json args;
        Loop loop;
        bool answered_in_callback;
    };
    // Whether a call may be answered in the callback depends on the name of the capability or
    // command, on the length of the message and on what the loop is doing. The arguments `nope`
    // make some calls fail without touching a window, yet those calls wait for their turn like
    // valid ones.
    Case const cases[] = {
        { "safe bridge call", false, "sys.info", Json::object(), Loop::idle, true },
        { "bridge call that may close its window", false, "win.chrome", Json { { "action", "nope" } }, Loop::idle,
            false },
        { "safe bridge call behind queued work", false, "sys.info", Json::object(), Loop::work_waits, false },
        { "safe bridge call inside a nested loop", false, "sys.info", Json::object(), Loop::in_nested_loop, false },
        { "safe bridge call too large to parse in the callback", false, "sys.info",
            Json { { "pad", std::string(300 * 1024, 'x') } }, Loop::idle, false },
        { "safe panel command", true, "panel.resize_move", Json::object(), Loop::idle, true },
        { "panel command not marked safe", true, "panel.set_size", Json { { "preset", "nope" } }, Loop::idle, false },
        { "safe panel command behind queued work", true, "shell.info", Json::object(), Loop::work_waits, false },
        { "safe panel command inside a nested loop", true, "shell.info", Json::object(), Loop::in_nested_loop, false },
        // Disk work (icon files, the configuration's save) waits for the loop's turn.
        { "panel command reading files", true, "apps.list", Json::object(), Loop::idle, false },
        { "panel command saving the configuration", true, "panel.resize_end", Json::object(), Loop::idle, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWebView* view = c.panel ? page() : view_of(app);
        ASSERT_NE(view, nullptr);
        view->evaluated.clear();
        // The panel and the app pages use different envelopes: the panel's message has its own
        // marker and `cmd` and carries no token.
        std::string const text = c.panel
            ? Json { { "__nimbrel_shell__", 1 }, { "id", "p1" }, { "cmd", c.cap }, { "args", c.args } }.dump()
            : request(token, c.cap, c.args);
        // Empty until the task has run. An empty value equals neither 0 nor 1, so a task that
        // never ran fails the check and does not pass as 0.
        std::optional<std::size_t> seen_by_waiting_work;
        if (c.loop == Loop::work_waits) {
            // Posted before the message arrives; it queues more work as the message is delivered.
            platform.post([&] { platform.post([&] { seen_by_waiting_work = view->evaluated.size(); }); });
        }
        std::optional<std::size_t> seen_by_probe;
        // The probe notes how many scripts the page has when its turn comes. It finds one if the
        // call was answered inside `post_message` and none if the call had to wait.
        auto message_arrives = [&] {
            view->post_message(text);
            platform.post([&] { seen_by_probe = view->evaluated.size(); });
            platform.run_until_idle();
        };
        if (c.loop == Loop::in_nested_loop) {
            // The whole arrival runs as a task, so the `run_until_idle` inside it is the nested
            // loop, started while the outer one is still busy with this task.
            platform.post(message_arrives);
            platform.run_until_idle();
        } else {
            message_arrives();
        }

        // Early or late, the call is answered exactly once.
        ASSERT_EQ(view->evaluated.size(), 1u);
        EXPECT_EQ(seen_by_probe, c.answered_in_callback ? 1u : 0u);
        if (c.loop == Loop::work_waits) {
            // The work that was there before the message must run before the answer, so it sees no
            // script at all.
            EXPECT_EQ(seen_by_waiting_work, 0u);
        }
    }
}

}
}
