// The install flow through the panel: discovery against an app served on 127.0.0.1, the commit
// into the real store and Data Root, and its clean-up.

#include "manifest/discovery.h"
#include "manifest/discovery_client.h"
#include "net/http_client.h"
#include "panel/channel.h"
#include "shell_fixture.h"
#include "support/loopback_server.h"
#include "util/ids.h"
#include "util/path_rules.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

namespace nimbrel {
namespace {

using testing_support::error_reply;
using testing_support::ok_reply;

// Kept as the exact text served, because the store must hold it unchanged as the manifest
// snapshot. The relative "./" resolves against the manifest's address and gives /app/ as the start
// address.
std::string const notes_manifest = R"({"name":"Tiny Notes","id":"notes","start_url":"./",)"
                                   R"("icons":[{"src":"icon.png","sizes":"64x64"}],)"
                                   R"("nimbrel":{"permissions":["fs.dir.request","net.fetch"]}})";

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the calling test.
std::string read_file(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// The server is shared by the whole suite, so its origin and the app ids derived from it stay the
// same from test to test. The shell is started anew in SetUp for each test.
struct Install : testing_support::ShellFixture {
    static void SetUpTestSuite()
    {
        s_server = std::make_unique<testing_support::LoopbackServer>();
        // Makes a handler for a page that links to the given manifest. The handler holds its own
        // copy of the name because it outlives this call. The link is relative, so "m.json" on
        // /other/ leads to /other/m.json.
        auto page = [](std::string manifest) {
            return [manifest](httplib::Request const&, httplib::Response& res) {
                res.set_content("<link rel=manifest href=\"" + manifest + "\">", "text/html");
            };
        };
        s_server->routes().Get("/app/", page("manifest.json"));
        s_server->routes().Get("/app/manifest.json", [](httplib::Request const&, httplib::Response& res) {
            res.set_content(notes_manifest, "application/manifest+json");
        });
        s_server->routes().Get("/app/icon.png",
            [](httplib::Request const&, httplib::Response& res) { res.set_content("PNGBYTES", "image/png"); });
        // A second app with no icon, start address or permissions, used to replace a pending
        // install.
        s_server->routes().Get("/other/", page("m.json"));
        s_server->routes().Get("/other/m.json", [](httplib::Request const&, httplib::Response& res) {
            res.set_content(R"({"name":"Other","id":"other"})", "application/json");
        });
        s_server->routes().Get("/gone", [](httplib::Request const&, httplib::Response& res) { res.status = 404; });
        s_server->start();
    }
    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override
    {
        // Set before start() so that the shell begins with it; the launcher entry is later looked
        // for under this directory.
        launcher_home = home / "share";
        start();
    }

    static std::string base() { return s_server->origin(); }
    // Computed instead of written out, because the id depends on the server's origin as well as on
    // the manifest's "id".
    static std::string notes_id() { return app_id_for(base(), "notes"); }

    // The discovery outcome the shell should see for `path`, run here on the same client settings.
    static std::expected<InstallPreview, std::string> discover(std::string const& path)
    {
        HttpClient const client = make_http_client(discovery_time_limit);
        return discover_manifest(base() + path, discovery_http_get(client), BuildInfo::version);
    }

    // Sends install.fetch and delivers events until the discovery's push has arrived; returns
    // that push (the script), or empty when none came. A quick discovery may push in the same run
    // of the loop as the answer.
    std::string fetch(std::string const& path)
    {
        auto scripts = call("f", "install.fetch", { { "url", base() + path } });
        // The answer may share its batch with the push, so it is searched for and not expected at
        // a fixed position.
        EXPECT_NE(std::ranges::find(scripts, ok_reply("f", R"({"status":"fetching"})")), scripts.end());
        // Bounded so that a lost event fails the test instead of hanging it.
        for (int round = 0; round < 20'000; ++round) {
            // The batch is searched before the first pause, since the push may already be in it.
            for (auto const& script : scripts) {
                if (script.find(".onManifest(") != std::string::npos
                    || script.find(".onInstallError(") != std::string::npos
                    || script.find(".onUpdate") != std::string::npos) {
                    return script;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Events are delivered on this thread while the loop runs, so without this call the
            // discovery's result would not reach the panel.
            platform.run_until_idle();
            scripts = take_scripts();
        }
        return {};
    }

    // Nothing of the notes app is left in the store or on disk.
    void expect_nothing_installed()
    {
        // The outer value tells whether the query worked and the inner one whether the app has a
        // row, so a failing store is not mistaken for a missing app.
        auto app = shell->store().get_app(notes_id());
        ASSERT_TRUE(app.has_value());
        EXPECT_FALSE(app->has_value());
        EXPECT_EQ(shell->store().list_permissions(notes_id()).value(), std::vector<std::string> {});
        EXPECT_TRUE(shell->store().list_grants(notes_id()).value().empty());
        // Covers the app's own tree but not the shared directories, which may remain after a
        // refused commit.
        EXPECT_FALSE(std::filesystem::exists(data_root() / "apps" / notes_id()));
    }

    static inline std::unique_ptr<testing_support::LoopbackServer> s_server;
};

TEST_F(Install, FetchShowsThePreviewAndCommitInstallsAnAppThatOpens)
{
    // The same discovery is run here first, so the expected preview and manifest hash come from
    // the real code and not from copied text.
    auto const expected = discover("/app/");
    ASSERT_TRUE(expected.has_value()) << expected.error();
    EXPECT_EQ(fetch("/app/"), push_script("onManifest", { Json::parse(preview_json(*expected)) }));

    // The arguments mix good and odd values. The slug " notes " is trimmed to "notes" and keeps
    // "ro"; the unknown mode "x" becomes "rw"; the number 7 is dropped from the approved list;
    // "clipboard" is a string but was not declared in the manifest.
    auto scripts = call("c", "install.commit",
        { { "approved", { "net.fetch", "fs.dir.request", "clipboard", 7 } },
            { "dirs", { { { "slug", " notes " }, { "mode", "ro" } }, { { "slug", "inbox" }, { "mode", "x" } } } } });
    std::string const id = notes_id();
    ASSERT_EQ(scripts.size(), 2U);
    // The panel hears of the installed app before its commit call is answered.
    EXPECT_EQ(scripts[0], push_script("onInstalled", { id }));
    EXPECT_EQ(scripts[1], ok_reply("c", R"({"app_id":")" + id + R"("})"));
    EXPECT_FALSE(shell->pending_install().has_value());

    auto const app = shell->store().get_app(id).value();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->origin, base());
    EXPECT_EQ(app->start_url, base() + "/app/");
    EXPECT_EQ(app->name, "Tiny Notes");
    EXPECT_EQ(app->manifest_snapshot, notes_manifest);
    EXPECT_EQ(app->manifest_hash, expected->manifest_hash);
    EXPECT_EQ(app->declared_perms, (std::vector<std::string> { "fs.dir.request", "net.fetch" }));
    EXPECT_EQ(app->created_at, clock);
    auto const icon = data_root() / "apps" / id / "icon.png";
    EXPECT_EQ(app->icon_path, std::filesystem::absolute(icon).string());
    EXPECT_EQ(read_file(icon), "PNGBYTES");
    // The desktop has a launcher for it.
    std::string const entry = read_file(home / "share" / "applications" / ("nimbrel-" + id + ".desktop"));
    // The line breaks at both ends make the search match a whole line, not part of a longer value.
    EXPECT_NE(entry.find("\nName=Tiny Notes\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nExec=\"/opt/nimbrel/bin/nimbrel\" --open " + id + "\n"), std::string::npos) << entry;

    // "clipboard" was not declared: listed in the audit, never granted.
    auto perms = shell->store().list_permissions(id).value();
    // window.render, fs.own and kv were not in the approved list; an install grants them by
    // itself. Sets are compared, so the order of the list does not matter.
    EXPECT_EQ(std::set<std::string>(perms.begin(), perms.end()),
        (std::set<std::string> { "window.render", "fs.own", "kv", "net.fetch", "fs.dir.request" }));

    auto grants = shell->store().list_grants(id).value();
    // Sorting by path fixes the positions used below: "apps/…" comes first, then "shared/inbox",
    // then "shared/notes".
    std::ranges::sort(grants, {}, &DirGrant::rel_path);
    ASSERT_EQ(grants.size(), 3U);
    EXPECT_EQ(grants[0].rel_path, "apps/" + id + "/data");
    EXPECT_EQ(grants[0].label, id);
    EXPECT_EQ(grants[0].mode, "rw");
    EXPECT_EQ(grants[0].source, "own");
    EXPECT_TRUE(is_identifier(grants[0].grant_id));
    EXPECT_EQ(grants[1].rel_path, "shared/inbox");
    EXPECT_EQ(grants[1].mode, "rw");
    EXPECT_EQ(grants[2].rel_path, "shared/notes");
    EXPECT_EQ(grants[2].mode, "ro");

    using std::filesystem::perms;
    // The directories are open to their owner alone. That holds for shared/notes too, although its
    // grant is "ro": the mode limits the app's grant, not the directory's own permissions. The
    // mask leaves out special bits such as set-group-ID.
    for (auto const& dir : { data_root() / "apps" / id, data_root() / "apps" / id / "data",
             data_root() / "apps" / id / "tmp", data_root() / "shared" / "notes" }) {
        ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
        EXPECT_EQ(std::filesystem::status(dir).permissions() & perms::all, perms::owner_all) << dir;
    }

    // The fetch comes first, then a dir.add for each requested directory in the order of the
    // request, so notes precedes inbox here, and the commit comes last. The app's own directory
    // gets a grant but no dir.add record.
    auto const records = audit();
    ASSERT_EQ(records.size(), 4U);
    EXPECT_EQ(records[0], (Json { "install.fetch", nullptr, { { "url", base() + "/app/" } } }));
    // Grant ids are generated during the commit, so the expected records take them from the stored
    // grants.
    auto const shared_grant
        = [&](std::string const& rel) { return std::ranges::find(grants, rel, &DirGrant::rel_path)->grant_id; };
    EXPECT_EQ(records[1],
        (Json { "dir.add", id,
            { { "grant_id", shared_grant("shared/notes") }, { "mode", "ro" }, { "rel_path", "shared/notes" } } }));
    EXPECT_EQ(records[2],
        (Json { "dir.add", id,
            { { "grant_id", shared_grant("shared/inbox") }, { "mode", "rw" }, { "rel_path", "shared/inbox" } } }));
    // granted_perms repeats the approved strings in the order they were sent, including
    // "clipboard", so it differs from the permissions the store holds. "dirs" has the trimmed
    // names.
    EXPECT_EQ(records[3],
        (Json { "install.commit", id,
            { { "declared_hosts", Json::array() }, { "declared_perms", { "fs.dir.request", "net.fetch" } },
                { "dirs", { "notes", "inbox" } }, { "granted_perms", { "net.fetch", "fs.dir.request", "clipboard" } },
                { "name", "Tiny Notes" }, { "origin", base() } } }));

    EXPECT_EQ(reply("o", "apps.open", { { "app_id", id } }), ok_reply("o", R"({"ok":true})"));
    ASSERT_NE(shell->runtime().app_window(id), nullptr);
    // The open window carries the permission too, so the approval reaches the running app and not
    // just the store.
    EXPECT_TRUE(shell->runtime().app_window(id)->grants->holds("net.fetch"));

    // Done once: a second commit has nothing to approve, a second fetch finds the app installed
    // and compares it as an update.
    EXPECT_EQ(reply("c", "install.commit"), error_reply("c", "EINVAL", "没有待审批的安装"));
    EXPECT_EQ(fetch("/app/"), push_script("onUpdateNone"));
    EXPECT_FALSE(shell->pending_install().has_value());

    // A preview taken before the app was installed meanwhile cannot install it twice.
    ASSERT_TRUE(shell->store().delete_app(id).has_value());
    ASSERT_NE(fetch("/app/").find(".onManifest("), std::string::npos);
    ASSERT_TRUE(shell->store().insert_app(*app).has_value());
    EXPECT_EQ(reply("c", "install.commit"), error_reply("c", "EIO", "该应用已安装"));
}

TEST_F(Install, RefusedCommitsLeaveNothingBehind)
{
    Json const approved { "fs.dir.request" };
    // Slugs d0 to d8, one more than the limit of 8.
    Json nine = Json::array();
    for (int i = 0; i < 9; ++i) {
        nine.push_back({ { "slug", "d" + std::to_string(i) } });
    }
    // The expected message is taken from the rule itself, so a change of its wording does not
    // break this test.
    std::string const rejected_slug = validate_dir_name("a/b").error();
    struct Case {
        char const* what;
        Json args;
        std::string reply;
        // Commits refused with EINVAL in this table keep the preview, so the panel can send
        // corrected arguments. Those refused with EIO have used it up and need another fetch.
        bool keeps_pending;
    };
    std::vector<Case> const cases {
        { "nine directories", { { "approved", approved }, { "dirs", nine } },
            error_reply("c", "EINVAL", "一次最多申请 8 个目录"), true },
        { "a blank name", { { "approved", approved }, { "dirs", { { { "slug", "  " } } } } },
            error_reply("c", "EINVAL", "共享目录名不能为空"), true },
        { "directories without the permission", { { "approved", Json::array() }, { "dirs", { { { "slug", "a" } } } } },
            error_reply("c", "EIO", "未批准 fs.dir.request 权限，不能创建申请目录"), false },
        { "a name the directory rule rejects",
            { { "approved", approved }, { "dirs", { { { "slug", "ok" } }, { { "slug", "a/b" } } } } },
            error_reply("c", "EIO", rejected_slug), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case fetches again, since the case before it may have used up the pending install.
        ASSERT_NE(fetch("/app/").find(".onManifest("), std::string::npos);
        EXPECT_EQ(reply("c", "install.commit", c.args), c.reply);
        EXPECT_EQ(shell->pending_install().has_value(), c.keeps_pending);
        expect_nothing_installed();
    }
    // The shared directory made before the rejected name stays: shared folders outlive apps.
    EXPECT_TRUE(std::filesystem::is_directory(data_root() / "shared" / "ok"));

    // A shared directory that cannot be created: the app's row and tree go again.
    std::ofstream(data_root() / "shared" / "blocked") << "a file";
    ASSERT_NE(fetch("/app/").find(".onManifest("), std::string::npos);
    auto const failed
        = reply("c", "install.commit", { { "approved", approved }, { "dirs", { { { "slug", "blocked" } } } } });
    // Compared up to the error code, since the message after it is left open here.
    EXPECT_TRUE(failed.starts_with("window.nimbrelHost && window.nimbrelHost._resolve(\"c\", false, null, \"EIO\", "))
        << failed;
    EXPECT_FALSE(shell->pending_install().has_value());
    expect_nothing_installed();
}

TEST_F(Install, CancelDropsThePendingInstall)
{
    ASSERT_NE(fetch("/app/").find(".onManifest("), std::string::npos);
    EXPECT_EQ(reply("x", "install.cancel"), ok_reply("x", R"({"ok":true})"));
    EXPECT_FALSE(shell->pending_install().has_value());
    // After a cancel, a commit gets the same answer as one that had no fetch before it.
    EXPECT_EQ(reply("c", "install.commit"), error_reply("c", "EINVAL", "没有待审批的安装"));
    EXPECT_EQ(audit().back(), (Json { "install.cancel", nullptr, Json::object() }));
    expect_nothing_installed();
}

TEST_F(Install, ALaterFetchReplacesThePendingInstall)
{
    ASSERT_NE(fetch("/app/").find(".onManifest("), std::string::npos);
    ASSERT_NE(fetch("/other/").find(".onManifest("), std::string::npos);
    ASSERT_TRUE(shell->pending_install().has_value());
    EXPECT_EQ(shell->pending_install()->preview.name, "Other");
    std::string const other = app_id_for(base(), "other");
    // A commit without arguments is accepted: it installs the app with nothing approved and no
    // shared directories.
    EXPECT_EQ(reply("c", "install.commit"), ok_reply("c", R"({"app_id":")" + other + R"("})"));
    // Looks at the notes app, whose preview was replaced and must have left no trace.
    expect_nothing_installed();
}

TEST_F(Install, FetchFailures)
{
    // A missing address is refused in the answer itself, before a discovery starts.
    EXPECT_EQ(reply("f", "install.fetch"), error_reply("f", "EINVAL", "缺少参数: url"));
    auto const expected = discover("/gone");
    ASSERT_FALSE(expected.has_value());
    // An address that gives 404 is still answered with "fetching", which fetch() checks; the
    // failure arrives later as a push with the discovery's own message.
    EXPECT_EQ(fetch("/gone"), push_script("onInstallError", { expected.error() }));
    EXPECT_EQ(audit().back(), (Json { "install.error", nullptr, { { "message", expected.error() } } }));
    EXPECT_FALSE(shell->pending_install().has_value());
}

}
}
