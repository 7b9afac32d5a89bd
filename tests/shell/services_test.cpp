// Local services in the running shell on the fake backend: a real helper service (a small Python
// HTTP server that starts a child of its own) installed through the dialogs, started, reached at
// its routed address, and ended with its app, at quit, or from the panel.

#include "shell_fixture.h"
#include "support/process_end.h"
#include "util/ids.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

namespace nimbrel {
namespace {

using testing_support::ShellFixture;
// A stop only signals; the tree ends off the caller's thread within the grace: tests wait for
// each process's end.
using testing_support::alive;
using testing_support::ends;
using namespace std::chrono_literals;

// Drives a shell through both of its message paths: bridge calls posted from an app's page, and
// panel commands sent with the inherited reply(). The usual order is install, then start, then
// checks on the routed address, the audit log and the process ids the helper wrote to a file.
// Installing must come first, because a start is refused until its launch parameters are
// confirmed. Worker results arrive asynchronously, so the helpers alternate short sleeps with
// turns of the platform loop. Process ends are checked against the real pids, apart from what the
// shell reports.
constexpr char const* app_origin = "https://svc.example";

// Each test gets its own temporary home, a copied service script and one open app that already
// holds svc.local. The tests grant net.fetch themselves where they need it.
struct ShellServicesTest : ShellFixture {
    std::string app;
    std::string exe;
    std::string pids;
    // Read in SetUp, so a derived fixture can change it in its constructor; a change made in a
    // test body would come too late.
    std::chrono::milliseconds term_grace = 300ms;

    void SetUp() override
    {
        // Must precede start(), which copies the timings into the shell's options. The short
        // limits keep failing health checks and ignored stop signals from slowing the tests.
        service_timings = ServiceTimings { .health_limit = 1s, .probe_pause = 50ms, .term_grace = term_grace };
        start();
        exe = (home / "tiny_service.py").string();
        pids = (home / "pids").string();
        // A private copy lets a test modify the program without touching the source tree.
        std::filesystem::copy_file(std::string(NIMBREL_SOURCE_DIR) + "/tests/service/tiny_service.py", exe);
        AppRecord record;
        record.app_id = app_id_for(app_origin, "");
        record.origin = app_origin;
        record.start_url = std::string(app_origin) + "/";
        record.name = "Svc";
        record.manifest_snapshot = "{}";
        record.manifest_hash = "hash";
        // The app goes straight into the store, so no app installation dialog is involved. The
        // permission is keyed by app id and has to be there before the page calls the service
        // commands.
        ASSERT_TRUE(shell->store().insert_app(record));
        ASSERT_TRUE(shell->store().set_permission(record.app_id, "svc.local", PermissionChange::grant));
        app = record.app_id;
        open_app();
    }

    // Goes through the panel like a user would. Tests call it again after closing the app, since
    // the page helpers need a live window.
    void open_app()
    {
        ASSERT_EQ(reply("o", "apps.open", { { "app_id", app } }), testing_support::ok_reply("o", R"({"ok":true})"));
    }

    // Null once the app's window is closed. send() and await_answer() use the result unchecked, so
    // they may only run while the app is open.
    FakeWebView* view()
    {
        AppWindow* window = shell->runtime().app_window(app);
        return window ? platform.window(window->window->id())->fake_web_view() : nullptr;
    }

    // Shared by install and start so both present identical parameters. "{port}" is passed
    // literally, and the confirmation text shows it unreplaced.
    Json service_args(char const* mode, char const* id = "tiny") const
    {
        return { { "id", id }, { "args", { "{port}", pids, mode } }, { "health", "/health" } };
    }

    // Posts one bridge call from the app's page and runs the loop until nothing is queued.
    void send(std::string const& cap, Json args, std::string const& id = "c1")
    {
        FakeWebView* page = view();
        // Drops earlier scripts so that whatever await_answer() finds belongs to this request.
        page->evaluated.clear();
        // The token is read from the current window on each call, because a reopened app has a new
        // window.
        Json request { { "__nimbrel__", 1 }, { "args", std::move(args) }, { "cap", cap }, { "id", id },
            { "token", shell->runtime().app_window(app)->token } };
        page->post_message(request.dump(), std::string(app_origin) + "/");
        platform.run_until_idle();
    }

    // The page's answer, once a worker's result came back: the value, or "CODE message".
    Json await_answer()
    {
        FakeWebView* page = view();
        // Up to 3000 rounds of 10 ms, about 30 seconds, before giving up. The loop must run in
        // each round, or a finished worker's result would never reach the page.
        for (int i = 0; i < 3000 && page->evaluated.empty(); ++i) {
            std::this_thread::sleep_for(10ms);
            platform.run_until_idle();
        }
        // Zero replies means a timeout and more than one means a duplicate answer. Both come back
        // as a string, which fails any comparison with an expected object.
        if (page->evaluated.size() != 1) {
            return "no single reply";
        }
        std::string script = page->evaluated.front();
        page->evaluated.clear();
        // The marker is 8 characters long, hence the offset. From a tail of `"c1", true,
        // {"running":true}, '', '');` this cuts out `{"running":true}`. Searching for the end from
        // the right keeps similar text inside the value from ending it early.
        auto ok = script.find(", true, ");
        if (ok != std::string::npos) {
            auto end = script.rfind(", '', '');");
            return Json::parse(script.substr(ok + 8, end - ok - 8));
        }
        // The marker is 15 characters and the closing ");" is 2. What remains keeps its quotes, as
        // in `"EPERM", "message"`, and is returned as a JSON string, so callers can tell failure
        // from success with is_string() or is_object().
        auto fail = script.find(", false, null, ");
        return script.substr(fail + 15, script.size() - fail - 15 - 2);
    }

    // Hides the fixture's call(), which talks to the panel. The inherited reply() still uses the
    // panel version, so call() here speaks as the app and reply() speaks as the panel.
    Json call(std::string const& cap, Json args)
    {
        send(cap, std::move(args));
        return await_answer();
    }

    // svc.install answered through the file picker and the confirmation.
    Json install(char const* mode, std::optional<std::string> picked, bool confirmed = true, char const* id = "tiny")
    {
        send("svc.install", service_args(mode, id), "i1");
        // The page must not be answered while the user is still deciding.
        EXPECT_TRUE(view()->evaluated.empty());
        auto dialogs = platform.dialogs();
        EXPECT_EQ(dialogs.size(), 1u);
        // ASSERT macros need a void function, so the size is checked again by hand before
        // indexing.
        if (dialogs.size() != 1) {
            return nullptr;
        }
        EXPECT_EQ(dialogs[0].kind, FakeDialog::Kind::pick_file);
        EXPECT_EQ(dialogs[0].title, "选择扩展程序（exe）");
        EXPECT_EQ(dialogs[0].filters.size(), 1u);
        EXPECT_EQ(dialogs[0].filters.at(0).name, "可执行文件");
        EXPECT_TRUE(platform.answer_pick(picked));
        platform.run_until_idle();
        if (picked) {
            dialogs = platform.dialogs();
            EXPECT_EQ(dialogs.size(), 1u);
            if (dialogs.size() != 1) {
                return nullptr;
            }
            EXPECT_EQ(dialogs[0].kind, FakeDialog::Kind::confirm);
            EXPECT_EQ(dialogs[0].title, "确认扩展启动参数");
            // The user must see the exact program path and arguments that are being approved, so
            // the whole text is compared.
            EXPECT_EQ(dialogs[0].body,
                "将运行：\n" + exe + "\n\n参数：{port} " + pids + " " + mode
                    + "\n\n只在你亲自选择并确认后才会启动；壳会记住这套参数。");
            EXPECT_TRUE(platform.answer_confirm(confirmed));
        }
        return await_answer();
    }

    Json start_service(char const* mode, char const* id = "tiny")
    {
        Json args = service_args(mode, id);
        // Starting names the program explicitly, since no picker is involved; it must be the path
        // that was confirmed.
        args["exe"] = exe;
        return call("svc.start", args);
    }

    // The (service, helper) pid pairs the script wrote, one line per start.
    std::vector<std::pair<pid_t, pid_t>> started() const
    {
        std::vector<std::pair<pid_t, pid_t>> pairs;
        // If no service ever ran, the file does not exist, the first read fails and the result is
        // empty. Tests rely on that to show that nothing was started.
        std::ifstream in(pids);
        pid_t service = 0;
        pid_t helper = 0;
        while (in >> service >> helper) {
            pairs.emplace_back(service, helper);
        }
        return pairs;
    }

    // The details of one audit event, oldest first.
    std::vector<Json> audited(std::string_view event) const
    {
        std::vector<Json> found;
        for (auto const& file : std::filesystem::directory_iterator(data_root() / "audit")) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) {
                auto record = Json::parse(line);
                if (record.at("event") == event) {
                    found.push_back(record.at("detail"));
                }
            }
        }
        return found;
    }
};

// The id is fixed to "tiny", so installations under other ids have to check the fields they need
// themselves.
Json installed_answer(std::string const& exe)
{
    return { { "cancelled", false }, { "exe", exe }, { "id", "tiny" }, { "installed", true } };
}

TEST_F(ShellServicesTest, InstalledServiceIsReachedAndEndsWithItsApp)
{
    EXPECT_EQ(install("ok", exe), installed_answer(exe));
    EXPECT_EQ(audited("svc.install").back(), (Json { { "exe", exe }, { "id", "tiny" } }));
    EXPECT_EQ(start_service("ok"), (Json { { "baseUrl", "https://svc.localhost/tiny" }, { "running", true } }));
    EXPECT_TRUE(shell->service_running(app, "tiny"));
    EXPECT_FALSE(shell->service_running(app, "other"));
    EXPECT_EQ(call("svc.status", { { "id", "tiny" } }), (Json { { "installed", true }, { "running", true } }));

    auto routed = shell->route_service(app, "https://svc.localhost/tiny/api?x=1");
    // Two layers are checked: the outer one holds an error, the inner one is empty when the URL is
    // not a service address.
    ASSERT_TRUE(routed && *routed);
    ASSERT_TRUE((*routed)->starts_with("http://127.0.0.1:")) << **routed;
    auto rest = (*routed)->substr(17);
    auto port = std::stoi(rest.substr(0, rest.find('/')));
    EXPECT_EQ(**routed, "http://127.0.0.1:" + std::to_string(port) + "/api?x=1");
    httplib::Client client("127.0.0.1", port);
    auto answer = client.Get("/api?x=1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "200 /api?x=1");
    // A foreign host is no error even though its path also starts with /tiny: the route succeeds
    // with no value.
    EXPECT_EQ(shell->route_service(app, "https://example.com/tiny").value(), std::nullopt);
    // The page reaches it the same way through net.fetch.
    ASSERT_TRUE(shell->store().set_permission(app, "net.fetch", PermissionChange::grant));
    auto fetched = call("net.fetch", { { "url", "https://svc.localhost/tiny/api?x=1" } });
    ASSERT_TRUE(fetched.is_object()) << fetched.dump();
    EXPECT_EQ(fetched["status"], 200);
    EXPECT_EQ(fetched["body"], "200 /api?x=1");

    auto tree = started();
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_TRUE(alive(tree[0].first));
    EXPECT_TRUE(alive(tree[0].second));
    shell->runtime().close_app(app);
    // The shell forgets the service at once, while the processes may take until the end of the
    // grace, so their ends are awaited separately.
    EXPECT_FALSE(shell->service_running(app, "tiny"));
    EXPECT_TRUE(ends(tree[0].first));
    EXPECT_TRUE(ends(tree[0].second));
    auto gone = shell->route_service(app, "https://svc.localhost/tiny/api");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ErrorCode::enoent);
    EXPECT_EQ(gone.error().message, "扩展未启动：请先调用 svc.start");
}

TEST_F(ShellServicesTest, RouteNeedsTheServicePermission)
{
    ASSERT_TRUE(shell->store().set_permission(app, "svc.local", PermissionChange::revoke));
    // No service was started either, so getting eperm here and not enoent shows that the
    // permission is checked first.
    auto refused = shell->route_service(app, "https://svc.localhost/tiny/api");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::eperm);
}

TEST_F(ShellServicesTest, CancelledOrChangedInstallationsStartNothing)
{
    EXPECT_EQ(install("ok", std::nullopt), (Json { { "cancelled", true } }));
    EXPECT_EQ(install("ok", exe, false), (Json { { "cancelled", true } }));
    // Neither cancelled attempt may leave an approval behind, so the start is refused.
    EXPECT_EQ(start_service("ok"), "\"EPERM\", \"扩展启动参数未确认或已变化，请重新安装确认\"");

    EXPECT_EQ(install("ok", exe), installed_answer(exe));
    // The program changed after the user confirmed it.
    std::ofstream(exe, std::ios::app) << "# changed\n";
    EXPECT_EQ(start_service("ok"), "\"EPERM\", \"扩展启动参数未确认或已变化，请重新安装确认\"");
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(audited("svc.start").back(),
        (Json { { "code", "EPERM" }, { "message", "扩展启动参数未确认或已变化，请重新安装确认" }, { "ok", false } }));

    // A second installation of the same app while one waits for the user.
    send("svc.install", service_args("ok"), "i1");
    send("svc.install", service_args("ok"), "i2");
    EXPECT_EQ(await_answer(), "\"EBUSY\", \"已有进行中的扩展安装确认\"");
    ASSERT_TRUE(platform.answer_pick(std::nullopt));
    EXPECT_EQ(await_answer(), (Json { { "cancelled", true } }));
}

TEST_F(ShellServicesTest, AnInstallationForAClosedWindowStoresNothing)
{
    // Done step by step because install() waits for an answer on the page, and this page is closed
    // before the confirmation.
    send("svc.install", service_args("ok"), "i1");
    ASSERT_TRUE(platform.answer_pick(exe));
    platform.run_until_idle();
    shell->runtime().close_app(app);
    ASSERT_TRUE(platform.answer_confirm(true));
    // Nothing signals that a store did not happen, so this gives late work one second to show up
    // before checking.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(10ms);
        platform.run_until_idle();
    }
    EXPECT_EQ(shell->store().approved_spec_hash(app, "tiny").value(), std::nullopt);
}

TEST_F(ShellServicesTest, FailedHealthChecksEndEveryAttempt)
{
    EXPECT_EQ(install("notfound", exe), installed_answer(exe));
    // The "1 秒" in the message reflects the health_limit of 1s set in SetUp.
    EXPECT_EQ(start_service("notfound"), "\"EIO\", \"扩展启动后 1 秒内健康检查未通过（/health）\"");
    EXPECT_FALSE(shell->service_running(app, "tiny"));
    auto tree = started();
    // Starting may be retried on failure, with at most three recorded attempts. The pids are
    // checked with alive() and no waiting: by the time the failure is reported, each attempt must
    // already have ended.
    EXPECT_LE(tree.size(), 3u);
    for (auto [service, helper] : tree) {
        EXPECT_FALSE(alive(service));
        EXPECT_FALSE(alive(helper));
    }
}

TEST_F(ShellServicesTest, PanelStopsAndForgetsAServiceThatIgnoresTerm)
{
    EXPECT_EQ(install("stubborn", exe), installed_answer(exe));
    EXPECT_EQ(start_service("stubborn")["running"], true);
    auto tree = started();
    ASSERT_EQ(tree.size(), 1u);

    // Stopping twice is not an error: the second call succeeds with "stopped" false, and both
    // calls are audited.
    EXPECT_EQ(reply("s1", "svc.panel_stop", { { "app_id", app }, { "id", "tiny" } }),
        testing_support::ok_reply("s1", R"({"stopped":true})"));
    EXPECT_TRUE(ends(tree[0].first));
    EXPECT_TRUE(ends(tree[0].second));
    EXPECT_EQ(reply("s2", "svc.panel_stop", { { "app_id", app }, { "id", "tiny" } }),
        testing_support::ok_reply("s2", R"({"stopped":false})"));
    EXPECT_EQ(audited("svc.stop"),
        (std::vector<Json> { { { "by", "panel" }, { "id", "tiny" }, { "stopped", true } },
            { { "by", "panel" }, { "id", "tiny" }, { "stopped", false } } }));

    EXPECT_EQ(reply("f1", "svc.panel_forget", { { "app_id", app }, { "id", "tiny" } }),
        testing_support::ok_reply("f1", R"({"forgotten":true,"stopped":false})"));
    EXPECT_EQ(audited("svc.forget").back(), (Json { { "by", "panel" }, { "id", "tiny" }, { "stopped", false } }));
    // Forgetting removes the approval too, so the app itself now sees the service as not
    // installed.
    EXPECT_EQ(call("svc.status", { { "id", "tiny" } }), (Json { { "installed", false }, { "running", false } }));
    EXPECT_EQ(reply("f2", "svc.panel_forget", { { "app_id", app } }),
        testing_support::error_reply("f2", "EINVAL", "缺少参数: id"));
}

TEST_F(ShellServicesTest, QuitEndsEveryService)
{
    EXPECT_EQ(install("ok", exe), installed_answer(exe));
    EXPECT_EQ(start_service("ok")["running"], true);
    auto tree = started();
    ASSERT_EQ(tree.size(), 1u);
    ASSERT_TRUE(shell->quit(QuitSource::tray_menu));
    EXPECT_TRUE(ends(tree[0].first));
    EXPECT_TRUE(ends(tree[0].second));
}

// The loopback approval the route writes lives as long as the service: once it stopped, died, or
// its app closed, a program that takes the port later is not reachable from the page.
TEST_F(ShellServicesTest, TheRouteApprovalEndsWithTheService)
{
    EXPECT_EQ(install("ok", exe), installed_answer(exe));
    ASSERT_TRUE(shell->store().set_permission(app, "net.fetch", PermissionChange::grant));
    // Reads the store afresh on each call, so it can be polled until the approval disappears.
    auto loopback_hosts = [&] {
        std::vector<std::int64_t> ports;
        auto const hosts = shell->store().list_hosts(app);
        for (auto const& host : hosts.value()) {
            if (host.host == "127.0.0.1") {
                ports.push_back(host.port);
            }
        }
        return ports;
    };
    // One installation serves all rounds, since approval outlasts a stop. "quit" has to be last
    // because the shell cannot be used for another start afterwards.
    for (std::string how : { "stop", "dies", "close", "quit" }) {
        SCOPED_TRACE(how);
        // Without this the pids of earlier rounds would remain and the check for exactly one
        // started pair would fail.
        std::filesystem::remove(pids);
        EXPECT_EQ(start_service("ok")["running"], true);
        auto fetched = call("net.fetch", { { "url", "https://svc.localhost/tiny/api" } });
        ASSERT_TRUE(fetched.is_object()) << fetched.dump();
        EXPECT_EQ(fetched["status"], 200);
        auto approved = loopback_hosts();
        ASSERT_EQ(approved.size(), 1u);
        auto port = static_cast<int>(approved[0]);
        auto tree = started();
        ASSERT_EQ(tree.size(), 1u);

        if (how == "stop") {
            EXPECT_EQ(call("svc.stop", { { "id", "tiny" } }), (Json { { "running", false }, { "stopped", true } }));
        } else if (how == "dies") {
            // Only the service is killed, not its helper. The shell has to notice the death
            // itself, drop the approval and end the helper as well.
            ASSERT_EQ(::kill(tree[0].first, SIGKILL), 0);
        } else if (how == "close") {
            shell->runtime().close_app(app);
        } else {
            ASSERT_TRUE(shell->quit(QuitSource::tray_menu));
        }
        // Removal may follow the stop with a delay, and the loop has to turn for it to happen.
        for (int i = 0; i < 3000 && !loopback_hosts().empty(); ++i) {
            std::this_thread::sleep_for(10ms);
            platform.run_until_idle();
        }
        EXPECT_TRUE(loopback_hosts().empty());
        EXPECT_TRUE(ends(tree[0].first));
        EXPECT_TRUE(ends(tree[0].second));

        if (how == "stop") {
            // Another program takes the port: the page may not read it without asking.
            httplib::Server unrelated;
            unrelated.Get("/", [](httplib::Request const&, httplib::Response& response) {
                response.set_content("private", "text/plain");
            });
            // The service's connections may still linger in TIME-WAIT on that port.
            unrelated.set_socket_options([](int sock) {
                int yes = 1;
                ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            });
            ASSERT_TRUE(unrelated.bind_to_port("127.0.0.1", port));
            // listen_after_bind() blocks until stop(), so it needs its own thread. The wait below
            // makes sure the server is listening before the page asks.
            std::thread serving([&] { unrelated.listen_after_bind(); });
            for (int i = 0; i < 3000 && !unrelated.is_running(); ++i) {
                std::this_thread::sleep_for(1ms);
            }
            auto refused = call("net.fetch", { { "url", "http://127.0.0.1:" + std::to_string(port) + "/" } });
            // Stop and join come before the assertions: a failing ASSERT returns early, and
            // destroying a joinable thread would terminate the whole test program.
            unrelated.stop();
            serving.join();
            ASSERT_TRUE(refused.is_string()) << refused.dump();
            EXPECT_TRUE(refused.get<std::string>().ends_with(R"("EPERM", "主机不在白名单：127.0.0.1")")) << refused;
        }
        if (how == "close") {
            open_app();
        }
    }
}

// Stopping services that ignore SIGTERM never holds the main thread for their grace: every one is
// signalled, the loop goes on (a task posted meanwhile runs while they still run; a quit returns
// while they still run), and they are all gone afterwards.
struct ShellServicesLongGrace : ShellServicesTest {
    // Runs before SetUp, which passes the value to the shell. With a minute of grace, any wait on
    // the main thread would outlast the moment when the services are checked to be still alive.
    ShellServicesLongGrace() { term_grace = 60s; }
};

TEST_F(ShellServicesLongGrace, EndingServicesLeavesTheLoopFree)
{
    char const* ids[] = { "one", "two", "three" };
    for (auto const* id : ids) {
        EXPECT_EQ(install("held", exe, true, id)["installed"], true);
    }
    // Creating this file is what lets the held services end. Its name is derived from the pids
    // path, which the service receives as an argument.
    auto release = pids + ".release";
    for (std::string how : { "close", "quit" }) {
        SCOPED_TRACE(how);
        std::filesystem::remove(pids);
        // A release file left from the first round would free the second round's services at once
        // and make the check that they are still alive fail.
        std::filesystem::remove(release);
        for (auto const* id : ids) {
            EXPECT_EQ(start_service("held", id)["running"], true);
        }
        auto tree = started();
        ASSERT_EQ(tree.size(), 3u);

        if (how == "close") {
            shell->runtime().close_app(app);
            bool ran = false;
            platform.post([&ran] { ran = true; });
            platform.run_until_idle();
            EXPECT_TRUE(ran);
        } else {
            // The loop takes nothing after quitting; the quit itself returned without them.
            ASSERT_TRUE(shell->quit(QuitSource::tray_menu));
        }
        // Still in their grace: they only end once released.
        for (auto [service, helper] : tree) {
            // If closing or quitting had waited for the services, they would be gone by now.
            EXPECT_TRUE(alive(service));
        }
        std::ofstream(release) << "go\n";
        for (auto [service, helper] : tree) {
            EXPECT_TRUE(ends(service));
            EXPECT_TRUE(ends(helper));
        }
        for (auto const* id : ids) {
            EXPECT_FALSE(shell->service_running(app, id));
        }
        if (how == "close") {
            open_app();
        }
    }
}

}
}
