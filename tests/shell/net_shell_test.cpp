// The network capabilities in the running shell on the fake backend: a page's net.fetch and
// net.download reach their answers and "download" events through the bridge, with a real store and
// an HTTP server on 127.0.0.1; closing the app, revoking a permission or losing the grant ends a
// running download.

#include "net/test_http_server.h"
#include "shell_fixture.h"
#include "util/hash.h"
#include "util/ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace nimbrel {
namespace {

using testing_support::ShellFixture;

constexpr std::uint64_t mib = 1024 * 1024;
std::string const mp4_header = std::string("\0\0\0\x20"
                                           "ftypisom",
    12);

test::TestHttpServer web_server()
{
    return test::TestHttpServer([](test::TestRequest const& request) {
        test::TestResponse response;
        if (request.target == "/hello") {
            response.headers = { { "Content-Type", "text/plain; charset=utf-8" } };
            response.body = "你好";
        } else if (request.target.starts_with("/video")) {
            response = test::serve_ranges(
                request, test::patterned_body(mp4_header), 2 * mib, { { "Content-Type", "video/mp4" } });
            if (request.target == "/video-slow") {
                response.bytes_per_second = 256 * 1024;
            }
        } else {
            response.status = 404;
        }
        return response;
    });
}

// The arguments of a script "prefix(a, b, ...);" as a JSON array.
Json script_arguments(std::string const& script, std::string_view prefix)
{
    auto start = script.find(prefix);
    if (start == std::string::npos) {
        return nullptr;
    }
    auto inner = script.substr(start + prefix.size(), script.size() - start - prefix.size() - 2);
    if (inner.ends_with(", '', ''")) {
        inner.resize(inner.size() - 8);
    }
    return Json::parse("[" + inner + "]");
}

struct NetShell : ShellFixture {
    test::TestHttpServer server = web_server();
    std::string app;
    std::string origin;
    // Everything the app page received: replies by request id, "download" event payloads.
    std::map<std::string, Json> replies;
    std::vector<Json> events;

    void SetUp() override
    {
        start();
        origin = server.origin();
        AppRecord record;
        record.app_id = app_id_for(origin, "");
        record.origin = origin;
        record.start_url = origin + "/";
        record.name = "Net";
        record.manifest_snapshot = "{}";
        record.manifest_hash = "hash";
        ASSERT_TRUE(shell->store().insert_app(record));
        app = record.app_id;
        for (auto const* perm : { "window.render", "net.fetch", "net.download" }) {
            ASSERT_TRUE(shell->store().set_permission(app, perm, PermissionChange::grant));
        }
        ASSERT_TRUE(
            shell->store().insert_grant({ "dl", app, "下载", "apps/" + app + "/data", "rw", "own", "data_root", {} }));
        std::filesystem::create_directories(data_root() / "apps" / app / "data");
        ASSERT_EQ(reply("o", "apps.open", { { "app_id", app } }), testing_support::ok_reply("o", R"({"ok":true})"));
    }

    FakeWebView* view()
    {
        AppWindow* window = shell->app_window(app);
        return window ? platform.window(window->window->id())->fake_web_view() : nullptr;
    }

    // Moves what the page received into `replies` and `events`.
    void collect()
    {
        FakeWebView* page = view();
        if (!page) {
            return;
        }
        for (auto const& script : page->evaluated) {
            if (auto args = script_arguments(script, "window.__NIMBREL__._resolve("); args.is_array()) {
                replies[args[0].get<std::string>()] = args;
            } else if (auto event = script_arguments(script, "window.__NIMBREL_EV__("); event.is_array()) {
                EXPECT_EQ(event[0], "download");
                EXPECT_EQ(event[2]["from"], "main");
                events.push_back(event[1]);
            }
        }
        page->evaluated.clear();
    }

    void send(std::string const& cap, Json args, std::string const& id)
    {
        Json request { { "__nimbrel__", 1 }, { "args", std::move(args) }, { "cap", cap }, { "id", id },
            { "token", shell->app_window(app)->token } };
        view()->post_message(request.dump(), origin + "/");
        platform.run_until_idle();
        collect();
    }

    // Delivers posted work until `done` holds.
    void run_until(std::function<bool()> const& done)
    {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "nothing more arrived";
            if (platform.run_until_idle() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            collect();
        }
    }

    // The answer to request `id`: the value, or "CODE message".
    Json answer(std::string const& id)
    {
        run_until([&] { return replies.contains(id); });
        auto const& r = replies[id];
        if (r[1] == true) {
            return r[2];
        }
        return r[3].get<std::string>() + " " + r[4].get<std::string>();
    }

    std::optional<DownloadRecord> record(std::string const& id)
    {
        auto found = shell->store().get_download(id);
        return found ? *found : std::nullopt;
    }
};

TEST_F(NetShell, PageFetchIsAnsweredThroughTheBridge)
{
    send("net.fetch", { { "url", server.url("/hello") } }, "f1");
    EXPECT_EQ(answer("f1"),
        (Json { { "status", 200 }, { "body", "你好" }, { "encoding", "utf8" },
            { "headers", { { "content-type", "text/plain; charset=utf-8" }, { "content-length", "6" } } } }));
    send("net.fetch", { { "url", server.url("/missing") } }, "f2");
    EXPECT_EQ(answer("f2"), "EIO HTTP 404");
    EXPECT_EQ(replies["f2"][2], (Json { { "reason", "status" } }));
}

TEST_F(NetShell, PageDownloadSendsEventsAndAnswersWhenDone)
{
    take_scripts();
    send("net.download", { { "url", server.url("/video") }, { "dir", "dl" }, { "rel", "clip" } }, "d1");
    auto done = answer("d1");
    ASSERT_TRUE(done.is_object()) << done;
    EXPECT_EQ(done["rel"], "clip.mp4");
    EXPECT_EQ(done["size"], 2 * mib);
    std::ifstream in(data_root() / "apps" / app / "data" / "clip.mp4", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(done["sha256"], sha256_hex(bytes));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["phase"], "start");
    EXPECT_EQ(events.back()["phase"], "done");
    EXPECT_EQ(events.back()["id"], done["download_id"]);
    EXPECT_EQ(record(done["download_id"].get<std::string>())->status, "done");
    // The panel was asked to reload its download list.
    auto scripts = take_scripts();
    EXPECT_NE(std::ranges::find(scripts, push_downloads_script()), scripts.end());
}

TEST_F(NetShell, HostRequestAsksThroughThePlatformDialog)
{
    send("net.hosts.request", { { "host", "cdn.example" } }, "h1");
    ASSERT_EQ(platform.dialogs().size(), 1u);
    EXPECT_EQ(platform.dialogs()[0].kind, FakeDialog::Kind::confirm);
    ASSERT_TRUE(platform.answer_confirm(true));
    EXPECT_EQ(answer("h1")["approved"], true);
}

// Each way a running download loses its ground ends it as "cancelled".
TEST_F(NetShell, RunningDownloadEndsWhenItsGroundGoes)
{
    struct Case {
        char const* name;
        std::function<void(NetShell&)> act;
    };
    Case const cases[] = {
        { "app closed", [](NetShell& t) { t.shell->close_app(t.app); } },
        { "permission revoked",
            [](NetShell& t) {
                ASSERT_TRUE(t.shell->store().set_permission(t.app, "net.fetch", PermissionChange::revoke));
                t.shell->refresh_grants(t.app);
            } },
        { "grant removed",
            [](NetShell& t) {
                ASSERT_TRUE(t.shell->store().delete_grant("dl"));
                t.shell->refresh_grants(t.app);
            } },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (!shell->app_window(app)) {
            ASSERT_EQ(reply("o", "apps.open", { { "app_id", app } }), testing_support::ok_reply("o", R"({"ok":true})"));
        }
        auto id = "s" + std::to_string(++n);
        send("net.download", { { "url", server.url("/video-slow") }, { "dir", "dl" }, { "rel", id } }, id);
        run_until([&] { return events.size() >= 2 && events.back()["phase"] == "progress"; });
        // A refresh that changes nothing leaves it running.
        shell->refresh_grants(app);
        ASSERT_EQ(shell->net().active_downloads().size(), 1u);
        auto download_id = shell->net().active_downloads().front().download_id;
        c.act(*this);
        run_until([&] { return shell->net().active_downloads().empty(); });
        EXPECT_EQ(record(download_id)->status, "cancelled");
        if (shell->app_window(app)) {
            EXPECT_EQ(answer(id), "ECANCELED 下载已取消");
            EXPECT_EQ(events.back()["phase"], "cancel");
        }
        events.clear();
    }
}

}
}
