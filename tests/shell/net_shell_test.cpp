// The network capabilities in the running shell on the fake backend: a page's net.fetch and
// net.download reach their answers and "download" events through the bridge, with a real store and
// an HTTP server on 127.0.0.1; closing the app, revoking a permission or losing the grant ends a
// running download.

#include "net/test_http_server.h"
#include "shell/store_maintenance.h"
#include "shell_fixture.h"
#include "util/hash.h"
#include "util/ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace nimbrel {
namespace {

using testing_support::ShellFixture;

// Posts requests as an app page or the panel would and reads the scripts the shell evaluates in
// return. The local server offers a held path, a short text and a video at full or reduced speed;
// NetShell installs and opens one app allowed to use them. send posts a request, collect sorts
// what came back into replies and events, and run_until keeps the platform's queue moving while a
// test waits. DownloadCommands builds on the same app, store and directory to try the panel's
// commands.
constexpr std::uint64_t mib = 1024 * 1024;
// The length 12 is given because the text begins with zero bytes; without it the string would come
// out empty. The literal is split after \x20 since a hex escape takes in every hex digit that
// follows, and f is one.
std::string const mp4_header = std::string("\0\0\0\x20"
                                           "ftypisom",
    12);

// Requests to "/park…" held by the server until the test lets them go, or until the server gives up
// on its own after a quarter of a minute (longer than any quit should take, shorter than the
// clients' own time limits).
struct Parking {
    // Held by the methods while they touch the three fields below. The condition variable serves
    // both directions, a request arriving and the test letting go, hence notify_all.
    std::mutex mutex;
    std::condition_variable changed;
    // Counts arrivals and is not lowered when a request leaves, so wait_parked(2) means two
    // requests have come in since the start.
    int parked { 0 };
    bool released { false };
    bool gave_up { false };

    // Blocks the request's handler. The wait gives up the mutex meanwhile, so further requests can
    // park and release can get in. Once released is set, later calls return at once.
    void hold()
    {
        std::unique_lock lock(mutex);
        ++parked;
        changed.notify_all();
        if (!changed.wait_for(lock, std::chrono::seconds(15), [this] { return released; })) {
            gave_up = true;
        }
    }
    // Also returns when 60 seconds pass without enough arrivals, so the caller has to check parked
    // itself.
    void wait_parked(int count)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return parked >= count; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// The handler holds its own shared pointer, so the parking lives at least as long as the handler
// does.
test::TestHttpServer web_server(std::shared_ptr<Parking> parking)
{
    return test::TestHttpServer([parking](test::TestRequest const& request) {
        test::TestResponse response;
        // A prefix test, so "/park" and "/park-install" are both held, and a test can tell its two
        // requests apart.
        if (request.target.starts_with("/park")) {
            parking->hold();
            response.status = 204;
        } else if (request.target == "/hello") {
            response.headers = { { "Content-Type", "text/plain; charset=utf-8" } };
            response.body = "你好";
        } else if (request.target.starts_with("/video")) {
            // "/video" and "/video-slow" have the same body of 2 MiB, 2097152 bytes, and differ
            // only in speed.
            response = test::serve_ranges(
                request, test::patterned_body(mp4_header), 2 * mib, { { "Content-Type", "video/mp4" } });
            // 2 MiB at 256 KiB a second takes about 8 seconds, long enough to act on a download
            // while it runs.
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
    // A script without the prefix gives null, and callers tell the kinds of script apart by asking
    // is_array().
    auto start = script.find(prefix);
    if (start == std::string::npos) {
        return nullptr;
    }
    // Cuts off the prefix and the closing ");", which are the 2 characters. With the prefix "p(",
    // the script "p(1, 2);" has 8 characters, and 8 - 0 - 2 - 2 = 4 of them remain: "1, 2".
    auto inner = script.substr(start + prefix.size(), script.size() - start - prefix.size() - 2);
    // Two empty strings in single quotes are not JSON and would make the parse fail. They are 8
    // characters long and are cut, so such a reply becomes an array of three elements, without the
    // code and message at indexes 3 and 4.
    if (inner.ends_with(", '', ''")) {
        inner.resize(inner.size() - 8);
    }
    return Json::parse("[" + inner + "]");
}

struct NetShell : ShellFixture {
    // Declared before server, whose initializer uses it, and so destroyed after it.
    std::shared_ptr<Parking> parking = std::make_shared<Parking>();
    test::TestHttpServer server = web_server(parking);
    std::string app;
    std::string origin;
    // Everything the app page received: replies by request id, "download" event payloads.
    std::map<std::string, Json> replies;
    // In order of arrival: the front is a download's first event and the back its latest, as long
    // as a test clears the list between downloads.
    std::vector<Json> events;

    // The record goes in first because the permissions and the grant name its id. The app is
    // opened last, when everything its page will need is stored.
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
        // The tests pass this grant's id, "dl", as the download's dir. It stands for
        // apps/<app>/data below the data root, so "clip" in "dl" lands there.
        ASSERT_TRUE(
            shell->store().insert_grant({ "dl", app, "下载", "apps/" + app + "/data", "rw", "own", "data_root", {} }));
        std::filesystem::create_directories(data_root() / "apps" / app / "data");
        ASSERT_EQ(reply("o", "apps.open", { { "app_id", app } }), testing_support::ok_reply("o", R"({"ok":true})"));
    }

    // Runs before the members are destroyed, so that no handler sits out the rest of its 15
    // seconds while the server goes down.
    ~NetShell() override { parking->release(); }

    // Looked up afresh on each call, since an app may be closed and opened again within a test.
    // Null while the app has no window.
    FakeWebView* view()
    {
        AppWindow* window = shell->runtime().app_window(app);
        return window ? platform.window(window->window->id())->fake_web_view() : nullptr;
    }

    // Moves what the page received into `replies` and `events`.
    void collect()
    {
        // Without a window nothing is collected, and replies and events keep what they had.
        FakeWebView* page = view();
        if (!page) {
            return;
        }
        for (auto const& script : page->evaluated) {
            // A reply's arguments are the id, the success flag, the value or error details, the
            // code and the message. The whole array is kept under the id, so using an id again
            // replaces the earlier reply.
            if (auto args = script_arguments(script, "window.__NIMBREL__._resolve("); args.is_array()) {
                replies[args[0].get<std::string>()] = args;
            } else if (auto event = script_arguments(script, "window.__NIMBREL_EV__("); event.is_array()) {
                EXPECT_EQ(event[0], "download");
                EXPECT_EQ(event[2]["from"], "main");
                events.push_back(event[1]);
            }
        }
        // Keeps the next call from adding the same events twice. Scripts that matched neither
        // prefix are dropped here as well.
        page->evaluated.clear();
    }

    // Needs an open app window, as the token is read from it and the message goes through its
    // view. Answers that are ready at once are collected before this returns; later ones need
    // run_until or answer.
    void send(std::string const& cap, Json args, std::string const& id)
    {
        Json request { { "__nimbrel__", 1 }, { "args", std::move(args) }, { "cap", cap }, { "id", id },
            { "token", shell->runtime().app_window(app)->token } };
        view()->post_message(request.dump(), origin + "/");
        platform.run_until_idle();
        collect();
    }

    // Delivers posted work until `done` holds.
    void run_until(std::function<bool()> const& done)
    {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            // ASSERT works here because the method returns void. It ends only this wait, not the
            // test that called it.
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "nothing more arrived";
            // Sleeps only when nothing was delivered: a full queue is worked off without delay,
            // and an empty one does not keep the processor busy.
            if (platform.run_until_idle() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            collect();
        }
    }

    // The answer to request `id`: the value, or "CODE message".
    Json answer(std::string const& id)
    {
        // Waits for the reply first, so a test can call this right after send. A failure is joined
        // into one text: the code "EIO" and the message "HTTP 404" give "EIO HTTP 404".
        run_until([&] { return replies.contains(id); });
        auto const& r = replies[id];
        if (r[1] == true) {
            return r[2];
        }
        return r[3].get<std::string>() + " " + r[4].get<std::string>();
    }

    // A failed read and a missing row both come out as nullopt, so EXPECT_FALSE(record(id)) means
    // no row could be read.
    std::optional<DownloadRecord> record(std::string const& id)
    {
        auto found = shell->store().get_download(id);
        return found ? *found : std::nullopt;
    }
};

TEST_F(NetShell, PageFetchIsAnsweredThroughTheBridge)
{
    send("net.fetch", { { "url", server.url("/hello") } }, "f1");
    // The content-length of 6 is two characters of three UTF-8 bytes each. Header names arrive in
    // lower case although the server sets "Content-Type".
    EXPECT_EQ(answer("f1"),
        (Json { { "status", 200 }, { "body", "你好" }, { "encoding", "utf8" },
            { "headers", { { "content-type", "text/plain; charset=utf-8" }, { "content-length", "6" } } } }));
    send("net.fetch", { { "url", server.url("/missing") } }, "f2");
    // An HTTP error status fails the request instead of coming back as a value; the details at
    // index 2 say that the status was the reason.
    EXPECT_EQ(answer("f2"), "EIO HTTP 404");
    EXPECT_EQ(replies["f2"][2], (Json { { "reason", "status" } }));
}

TEST_F(NetShell, QuitNeitherWaitsForAHeldFetchOrDiscoveryNorKeepsTheLock)
{
    // The 30 second limit is longer than the 15 seconds the server holds a request, so the fetch
    // cannot time out first and hide a wait.
    send("net.fetch", { { "url", server.url("/park") }, { "timeoutMs", 30000 } }, "f");
    call("i", "install.fetch", { { "url", server.url("/park-install") } });
    parking->wait_parked(2);
    // wait_parked returns after a timeout too; this makes sure that both the page's fetch and the
    // panel's request are really held.
    ASSERT_EQ(parking->parked, 2);

    ASSERT_TRUE(shell->quit(QuitSource::panel));
    // A new start may take over at once.
    auto const lock_file = config_file().parent_path() / "nimbrel.lock";
    ASSERT_TRUE(std::filesystem::exists(lock_file));
    // Taken while the old shell object still exists, so quit itself must have given up the lock,
    // not the shell's destructor. The lock file stays where it is.
    auto lock = InstanceLock::acquire(lock_file);
    EXPECT_TRUE(lock.held());
    lock.release();

    // The shell's end waits for neither exchange: the server still holds both.
    shell.reset();
    std::lock_guard held(parking->mutex);
    // Would be true had the end of the shell lasted until the server's 15 seconds ran out. The
    // check of released shows the test did not let the requests go either; only the fixture's
    // destructor does that.
    EXPECT_FALSE(parking->gave_up);
    EXPECT_FALSE(parking->released);
}

TEST_F(NetShell, PageDownloadSendsEventsAndAnswersWhenDone)
{
    // Drops the panel scripts of the setup, so that the last check sees those of this download.
    take_scripts();
    send("net.download", { { "url", server.url("/video") }, { "dir", "dl" }, { "rel", "clip" } }, "d1");
    auto done = answer("d1");
    ASSERT_TRUE(done.is_object()) << done;
    // The request named "clip"; the extension was added for a body served as video/mp4.
    EXPECT_EQ(done["rel"], "clip.mp4");
    EXPECT_EQ(done["size"], 2 * mib);
    std::ifstream in(data_root() / "apps" / app / "data" / "clip.mp4", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Hashed from the file on disk, so the answer is checked against what was written and not
    // against what was sent.
    EXPECT_EQ(done["sha256"], sha256_hex(bytes));
    // Only the first and the last event are fixed. How many progress events come between depends
    // on timing.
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
    // The request stays open while the dialog is up; its answer can be waited for only after
    // answer_confirm.
    ASSERT_EQ(platform.dialogs().size(), 1u);
    EXPECT_EQ(platform.dialogs()[0].kind, FakeDialog::Kind::confirm);
    ASSERT_TRUE(platform.answer_confirm(true));
    EXPECT_EQ(answer("h1")["approved"], true);
}

// The shell ending during a download keeps the partial file: the next start finds the download
// interrupted and resumable from it, as after a crash.
TEST_F(NetShell, ShellEndDuringADownloadLeavesItResumable)
{
    send("net.download", { { "url", server.url("/video-slow") }, { "dir", "dl" }, { "rel", "clip" } }, "d1");
    // Waits for a progress event, so that some bytes have arrived before the shell is ended.
    run_until([&] { return events.size() >= 2 && events.back()["phase"] == "progress"; });
    auto id = events.front()["id"].get<std::string>();
    shell.reset();

    auto store = open_store(data_root() / "shell.db");
    ASSERT_TRUE(store);
    auto before = store->get_download(id);
    // Three conditions in one: the read worked, the row exists, and it names a partial file.
    ASSERT_TRUE(before && *before && (*before)->tmp_rel);
    // Ending the shell does not settle the row. It still says running until the maintenance below,
    // run by hand here, turns it into interrupted.
    EXPECT_EQ((*before)->status, "running");
    auto const partial = data_root() / "apps" / app / "data" / *(*before)->tmp_rel;
    ASSERT_TRUE(std::filesystem::exists(partial));
    auto audit = AuditLog::open(data_root());
    run_store_maintenance(*store, audit, data_root(), clock);
    auto after = store->get_download(id);
    EXPECT_EQ((*after)->status, "interrupted");
    // The point to resume from is the partial file's size on disk.
    EXPECT_EQ((*after)->resume_from, static_cast<std::int64_t>(std::filesystem::file_size(partial)));
    EXPECT_GT((*after)->resume_from, 0);
}

// Each way a running download loses its ground ends it as "cancelled".
TEST_F(NetShell, RunningDownloadEndsWhenItsGroundGoes)
{
    struct Case {
        char const* name;
        std::function<void(NetShell&)> act;
    };
    Case const cases[] = {
        { "app closed", [](NetShell& t) { t.shell->runtime().close_app(t.app); } },
        { "permission revoked",
            [](NetShell& t) {
                ASSERT_TRUE(t.shell->store().set_permission(t.app, "net.fetch", PermissionChange::revoke));
                t.shell->runtime().refresh_grants(t.app);
            } },
        { "grant removed",
            [](NetShell& t) {
                ASSERT_TRUE(t.shell->store().delete_grant("dl"));
                t.shell->runtime().refresh_grants(t.app);
            } },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Closing the app in an earlier case takes its window away, and send needs one.
        if (!shell->runtime().app_window(app)) {
            ASSERT_EQ(reply("o", "apps.open", { { "app_id", app } }), testing_support::ok_reply("o", R"({"ok":true})"));
        }
        // "s1", "s2" and so on serve as request id and as file name, so no case reads another's
        // reply or meets its file.
        auto id = "s" + std::to_string(++n);
        send("net.download", { { "url", server.url("/video-slow") }, { "dir", "dl" }, { "rel", id } }, id);
        run_until([&] { return events.size() >= 2 && events.back()["phase"] == "progress"; });
        // A refresh that changes nothing leaves it running.
        shell->runtime().refresh_grants(app);
        ASSERT_EQ(shell->net().active_downloads().size(), 1u);
        // Taken while the download is active, because the list is empty once it has ended.
        auto download_id = shell->net().active_downloads().front().download_id;
        c.act(*this);
        run_until([&] { return shell->net().active_downloads().empty(); });
        EXPECT_EQ(record(download_id)->status, "cancelled");
        // A closed app has no page left to receive a reply, so in that case only the stored status
        // is checked.
        if (shell->runtime().app_window(app)) {
            EXPECT_EQ(answer(id), "ECANCELED 下载已取消");
            EXPECT_EQ(events.back()["phase"], "cancel");
        }
        // The next case waits for two events of its own; those of this one would count towards
        // them.
        events.clear();
    }
}

// The panel's download commands.
struct DownloadCommands : NetShell {
    // Writes a row but no file; tests that need the file create it at file(id + ".bin"). The
    // record is returned so that a test can change it and store it again with update_download.
    DownloadRecord add_record(std::string const& id, std::string app_id, std::string status, std::int64_t created_at)
    {
        DownloadRecord r;
        r.download_id = id;
        r.app_id = std::move(app_id);
        r.grant_id = "dl";
        r.rel_path = id + ".bin";
        r.url_host = "127.0.0.1";
        r.url_path = "/" + id;
        r.status = std::move(status);
        r.created_at = created_at;
        EXPECT_TRUE(shell->store().insert_download(r));
        return r;
    }

    // The same directory that the grant "dl" stands for.
    std::filesystem::path file(std::string const& rel) const { return data_root() / "apps" / app / "data" / rel; }

    // The panel's replies have the same layout as the page's under another function name. Any
    // reply but a success fails the test and gives null.
    Json ok(std::string const& cmd, Json args)
    {
        auto script = reply("p", cmd, std::move(args));
        auto parsed = script_arguments(script, "window.nimbrelHost._resolve(");
        if (!parsed.is_array() || parsed[1] != true) {
            ADD_FAILURE() << script;
            return nullptr;
        }
        return parsed[2];
    }
};

TEST_F(DownloadCommands, ListHoldsTheFiftyNewestWithTheirDetails)
{
    // Ids d100 to d159, created at 1000 to 1059, all older than the two records added next.
    for (int i = 0; i < 60; ++i) {
        add_record("d" + std::to_string(100 + i), app, "failed", 1000 + i);
    }
    DownloadRecord done = add_record("dfinal", app, "done", 5000);
    done.size = 12;
    done.sha256 = std::string(64, 'a');
    done.kind = "video";
    done.mime = "video/mp4";
    ASSERT_TRUE(shell->store().update_download(done));
    DownloadRecord paused = add_record("dpaused", app, "paused", 4000);
    paused.tmp_rel = ".dpaused.part";
    paused.resume_from = 7;
    paused.total_size = 20;
    ASSERT_TRUE(shell->store().update_download(paused));

    auto list = ok("apps.downloads", { { "app_id", app } })["downloads"];
    ASSERT_EQ(list.size(), 50u);
    // For a finished download received is its size, 12. The total is null because total_size was
    // not set, and sha8 is the first 8 of the 64 characters.
    EXPECT_EQ(list[0],
        (Json { { "download_id", "dfinal" }, { "rel_path", "dfinal.bin" }, { "host", "127.0.0.1" },
            { "path", "/dfinal" }, { "status", "done" }, { "kind", "video" }, { "mime", "video/mp4" }, { "size", 12 },
            { "total", nullptr }, { "received", 12 }, { "resume_from", 0 }, { "resumable", false },
            { "sha8", "aaaaaaaa" }, { "created_at", 5000 }, { "error", nullptr } }));
    // For a paused download received is the point to resume from, 7 of 20.
    EXPECT_EQ(list[1]["received"], 7);
    EXPECT_EQ(list[1]["total"], 20);
    EXPECT_EQ(list[1]["resumable"], true);
    // Of 62 records, dfinal and dpaused come first, then 48 from d159 downwards: 159 - 47 = 112.
    // The older d100 to d111 are left out.
    EXPECT_EQ(list[49]["download_id"], "d112");
    // An unknown app gives an empty list and not an error.
    EXPECT_EQ(ok("apps.downloads", { { "app_id", "0000000000000000" } })["downloads"], Json::array());
}

TEST_F(DownloadCommands, RevealAndDeleteCheckTheRecord)
{
    add_record("mine", app, "done", 1);
    AppRecord other;
    other.app_id = "1111111111111111";
    other.origin = "https://other.example";
    other.start_url = "https://other.example/";
    other.name = "Other";
    other.manifest_snapshot = "{}";
    other.manifest_hash = "hash";
    ASSERT_TRUE(shell->store().insert_app(other));
    // This record uses the grant "dl" as well, so its path leads to a real file in the same
    // directory. Only the check of the owner keeps the commands from touching it.
    add_record("theirs", other.app_id, "done", 1);
    std::ofstream(file("mine.bin")) << "x";
    std::ofstream(file("theirs.bin")) << "x";

    using testing_support::error_reply;
    for (auto const* cmd : { "dl.reveal", "dl.delete" }) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(reply("p", cmd, { { "app_id", app }, { "download_id", "theirs" } }),
            error_reply("p", "EPERM", "下载记录不属于该应用"));
        EXPECT_EQ(reply("p", cmd, { { "app_id", app }, { "download_id", "nothing" } }),
            error_reply("p", "ENOENT", "下载记录不存在"));
        EXPECT_EQ(reply("p", cmd, { { "app_id", app } }), error_reply("p", "EINVAL", "缺少参数: download_id"));
    }
    EXPECT_TRUE(std::filesystem::exists(file("theirs.bin")));

    EXPECT_EQ(ok("dl.reveal", { { "app_id", app }, { "download_id", "mine" } }), (Json { { "ok", true } }));
    // Exactly one item: the refused calls above must not have shown anything.
    EXPECT_EQ(platform.shown_items, std::vector<std::filesystem::path> { file("mine.bin") });

    // A file the user already removed: reveal says so, delete still removes the record.
    std::filesystem::remove(file("mine.bin"));
    EXPECT_EQ(reply("p", "dl.reveal", { { "app_id", app }, { "download_id", "mine" } }),
        error_reply("p", "ENOENT", "文件已被删除"));
    EXPECT_EQ(ok("dl.delete", { { "app_id", app }, { "download_id", "mine" } }), (Json { { "ok", true } }));
    EXPECT_FALSE(record("mine"));

    add_record("finished", app, "done", 3);
    std::ofstream(file("finished.bin")) << "x";
    EXPECT_EQ(ok("dl.delete", { { "app_id", app }, { "download_id", "finished" } }), (Json { { "ok", true } }));
    EXPECT_FALSE(std::filesystem::exists(file("finished.bin")));

    // A paused record owns its partial file, not the file at its name (a later download's).
    DownloadRecord paused = add_record("paused", app, "paused", 2);
    paused.rel_path = "clip.mp4";
    paused.tmp_rel = "clip.mp4.part-1";
    ASSERT_TRUE(shell->store().update_download(paused));
    std::ofstream(file("clip.mp4")) << "done later";
    std::ofstream(file("clip.mp4.part-1")) << "part";
    EXPECT_EQ(ok("dl.delete", { { "app_id", app }, { "download_id", "paused" } }), (Json { { "ok", true } }));
    EXPECT_TRUE(std::filesystem::exists(file("clip.mp4")));
    EXPECT_FALSE(std::filesystem::exists(file("clip.mp4.part-1")));

    // Without its grant a download has no file path.
    add_record("lost", app, "done", 1);
    ASSERT_TRUE(shell->store().delete_grant("dl"));
    EXPECT_EQ(reply("p", "dl.reveal", { { "app_id", app }, { "download_id", "lost" } }),
        error_reply("p", "ENOENT", "文件路径不可用"));
}

TEST_F(DownloadCommands, DeleteOfARunningDownloadOnlyCancelsIt)
{
    send("net.download", { { "url", server.url("/video-slow") }, { "dir", "dl" }, { "rel", "slow" } }, "d1");
    // The second event means data has begun to arrive, which the check of received relies on.
    run_until([&] { return events.size() >= 2; });
    auto id = events.front()["id"].get<std::string>();
    auto listed = ok("apps.downloads", { { "app_id", app } })["downloads"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "running");
    EXPECT_GT(listed[0]["received"].get<std::int64_t>(), 0);

    // The first delete stops the transfer and says so with "cancelled"; the row stays, now with
    // the status cancelled. A second delete finds nothing running and removes the row.
    EXPECT_EQ(ok("dl.delete", { { "app_id", app }, { "download_id", id } }),
        (Json { { "ok", true }, { "cancelled", true } }));
    EXPECT_EQ(answer("d1"), "ECANCELED 下载已取消");
    EXPECT_EQ(record(id)->status, "cancelled");

    EXPECT_EQ(ok("dl.delete", { { "app_id", app }, { "download_id", id } }), (Json { { "ok", true } }));
    EXPECT_FALSE(record(id));
    // Neither the partial file nor a finished one may be left once both calls are done.
    EXPECT_TRUE(std::filesystem::is_empty(data_root() / "apps" / app / "data"));
    std::string audit;
    // Joins all files of the audit directory, so the check depends on no file name. The entry
    // holds only the first 8 characters of the download's id.
    for (auto const& entry : std::filesystem::directory_iterator(data_root() / "audit")) {
        std::ifstream in(entry.path());
        audit.append(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(audit.find(R"({"by":"panel","download_id":")" + id.substr(0, 8) + "\"}"), std::string::npos);
}

}
}
