// The file, folder and media capabilities through the app bridge of the running shell on the fake
// backend: a page's calls, the folder dialog and the app's media listener over real HTTP.

#include "shell_fixture.h"
#include "util/ids.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace nimbrel {
namespace {

using testing_support::ShellFixture;

constexpr char const* app_origin = "https://files.example";

// One app with its permissions and a read-write grant on its own directory, written straight into
// the store and then opened. Tests post calls as the app's page would and read the scripts the
// page gets back.
struct AppFiles : ShellFixture {
    std::string app;

    // The shell has to be started first, as the store belongs to it. Record, permissions, grant
    // and directory are all in place before the window opens.
    void SetUp() override
    {
        start();
        AppRecord record;
        record.app_id = app_id_for(app_origin, "");
        record.origin = app_origin;
        record.start_url = std::string(app_origin) + "/";
        record.name = "Files";
        record.manifest_snapshot = "{}";
        record.manifest_hash = "hash";
        ASSERT_TRUE(shell->store().insert_app(record));
        for (auto const* perm : { "window.render", "fs.own", "kv", "fs.dir.external", "fs.dir.request" }) {
            ASSERT_TRUE(shell->store().set_permission(record.app_id, perm, PermissionChange::grant));
        }
        app = record.app_id;
        // The fixed id lets the tests name this grant literally as `dir`. The row merely holds a
        // path relative to the data root; the directory itself has to be made as well.
        ASSERT_TRUE(shell->store().insert_grant(
            { "own-grant", app, app, "apps/" + app + "/data", "rw", "own", "data_root", {} }));
        std::filesystem::create_directories(data_root() / "apps" / app / "data");
        open_app();
    }

    void open_app()
    {
        ASSERT_EQ(reply("o", "apps.open", { { "app_id", app } }), testing_support::ok_reply("o", R"({"ok":true})"));
    }

    // Null while the app has no window. A pointer taken before a close must not be used after it,
    // because the window goes away and a reopened app gets another one.
    FakeWebView* view()
    {
        AppWindow* window = shell->runtime().app_window(app);
        return window ? platform.window(window->window->id())->fake_web_view() : nullptr;
    }

    // Posts one bridge call from the app's page without running the loop.
    void post(std::string const& cap, Json args, std::string const& id)
    {
        // The token is read from the window at each post, so a call made after a reopen carries
        // the new session's token. The app must be open here.
        Json request { { "__nimbrel__", 1 }, { "args", std::move(args) }, { "cap", cap }, { "id", id },
            { "token", shell->runtime().app_window(app)->token } };
        view()->post_message(request.dump(), std::string(app_origin) + "/");
    }

    // Sends one bridge call from the app's page; the scripts the page got back once every file call
    // has been answered.
    std::vector<std::string> send(std::string const& cap, Json args, std::string const& id = "c1")
    {
        // Emptied before and after, so a result holds the scripts of this one call. An empty
        // result means the call has not been answered yet, as with a folder dialog still open.
        FakeWebView* page = view();
        page->evaluated.clear();
        post(cap, std::move(args), id);
        settle();
        auto scripts = std::move(page->evaluated);
        page->evaluated.clear();
        return scripts;
    }

    // The details of the "bridge.call" records, oldest first.
    std::vector<Json> call_records()
    {
        std::vector<Json> records;
        for (auto const& entry : std::filesystem::directory_iterator(shell->audit().directory())) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                auto record = Json::parse(line);
                if (record["event"] == "bridge.call") {
                    records.push_back(record);
                }
            }
        }
        // Directory iteration has no set order and the log may span several files, so `seq` is
        // what restores the order of writing.
        std::ranges::sort(records, {}, [](Json const& r) { return r.at("seq").get<std::uint64_t>(); });
        std::vector<Json> details;
        for (auto const& record : records) {
            details.push_back(record["detail"]);
        }
        return details;
    }

    // The answer value of a successful call (or an error's "CODE message").
    static Json answer(std::vector<std::string> const& scripts)
    {
        // One call must give one reply. With none or several, this text comes back and fails the
        // caller's comparison.
        if (scripts.size() != 1) {
            return "no single reply";
        }
        auto const& script = scripts.front();
        auto ok = script.find(", true, ");
        if (ok != std::string::npos) {
            // The searched text is 8 characters long, so the value starts at ok + 8. Its end is
            // searched from the back, so the same characters inside the data cannot cut it short.
            // A reply ending in `true, {"size":6}, '', '');` gives `{"size":6}`.
            auto end = script.rfind(", '', '');");
            return Json::parse(script.substr(ok + 8, end - ok - 8));
        }
        auto fail = script.find(", false, null, ");
        // The marker has 15 characters and the closing `);` has 2. What stays is the quoted code,
        // a comma and the quoted message.
        return script.substr(fail + 15, script.size() - fail - 15 - 2);
    }

    Json call_ok(std::string const& cap, Json args) { return answer(send(cap, std::move(args))); }
};

TEST_F(AppFiles, PageListsReadsAndWritesItsOwnDirectory)
{
    // The size counts bytes: two characters of three UTF-8 bytes each make 6. The write also has
    // to make the missing `notes` directory.
    EXPECT_EQ(call_ok("fs.write", { { "dir", "own-grant" }, { "rel", "notes/today.txt" }, { "data", "你好" } }),
        (Json { { "size", 6 } }));
    EXPECT_EQ(call_ok("fs.read", { { "dir", "own-grant" }, { "rel", "notes/today.txt" } }),
        (Json { { "data", "你好" }, { "encoding", "utf8" }, { "size", 6 } }));
    auto listed = call_ok("fs.list", { { "dir", "own-grant" } });
    // The listing covers one level, so it shows the directory `notes` and not the file inside it.
    ASSERT_EQ(listed["items"].size(), 1u);
    EXPECT_EQ(listed["items"][0]["name"], "notes");
    EXPECT_EQ(listed["items"][0]["is_dir"], true);
    auto info = call_ok("sys.info", Json::object());
    EXPECT_EQ(info["caps"].size(), 35u);
    EXPECT_EQ(info["caps"][9], (Json { { "name", "fs.dir.pick" }, { "since", "0.2" } }));
    EXPECT_EQ(info["dirs"].size(), 1u);

    // Asking for a shared directory creates it on disk and adds a grant: one directory was listed
    // before, two are afterwards.
    auto shared = call_ok("fs.dir.request", { { "slug", "exports" } });
    EXPECT_EQ(shared["label"], "exports");
    EXPECT_TRUE(std::filesystem::is_directory(data_root() / "shared" / "exports"));
    EXPECT_EQ(call_ok("fs.dirs", Json::object()).size(), 2u);
}

TEST_F(AppFiles, FileCallsTakeEffectAndAnswerInArrivalOrder)
{
    ASSERT_EQ(call_ok("fs.write", { { "dir", "own-grant" }, { "rel", "a.txt" }, { "data", "old" } }),
        (Json { { "size", 3 } }));
    // One batch of messages: a large write, a small one over it, then reads and a listing, all
    // dispatched before the first has run.
    std::string const big(4 * 1024 * 1024, 'b');
    FakeWebView* page = view();
    page->evaluated.clear();
    // Posted without settling in between, since `send` would wait for each call and nothing would
    // ever queue. Every answer depends on the calls before it: r1 must see the whole of w1, r2 the
    // text of w2 and s1 the removal, so a call run out of turn changes a reply.
    post("fs.write", { { "dir", "own-grant" }, { "rel", "a.txt" }, { "data", big } }, "w1");
    post("fs.read", { { "dir", "own-grant" }, { "rel", "a.txt" } }, "r1");
    post("fs.write", { { "dir", "own-grant" }, { "rel", "a.txt" }, { "data", "new" } }, "w2");
    post("fs.read", { { "dir", "own-grant" }, { "rel", "a.txt" } }, "r2");
    post("fs.remove", { { "dir", "own-grant" }, { "rel", "a.txt" } }, "x1");
    post("fs.stat", { { "dir", "own-grant" }, { "rel", "a.txt" } }, "s1");
    post("fs.read", { { "dir", "nobody" }, { "rel", "a.txt" } }, "e1");
    settle();
    auto scripts = std::move(page->evaluated);
    struct Expected {
        std::string id;
        std::string answer;
    };
    std::vector<Expected> const expected {
        { "w1", R"({"size":4194304})" },
        { "r1", R"({"data":")" + big + R"(","encoding":"utf8","size":4194304})" },
        { "w2", R"({"size":3})" },
        { "r2", R"({"data":"new","encoding":"utf8","size":3})" },
        { "x1", R"({"ok":true})" },
        { "s1", R"({"exists":false})" },
    };
    // Six successes and the refused `e1`. An assertion, because the loop below indexes the
    // scripts.
    ASSERT_EQ(scripts.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(scripts[i],
            "window.__NIMBREL__ && window.__NIMBREL__._resolve(\"" + expected[i].id + "\", true, " + expected[i].answer
                + ", '', '');")
            << expected[i].id;
    }
    // A failed grant lookup answers in its turn too.
    EXPECT_TRUE(scripts.back().starts_with(R"(window.__NIMBREL__ && window.__NIMBREL__._resolve("e1", false, null, )"))
        << scripts.back();
}

TEST_F(AppFiles, WorkerRunCallsAreAuditedAsBefore)
{
    // Earlier records are counted here and cut off below, so the comparison covers exactly the
    // five calls of this test.
    std::size_t const before = call_records().size();
    call_ok("fs.write", { { "dir", "own-grant" }, { "rel", "a.txt" }, { "data", "aGk=" }, { "encoding", "base64" } });
    call_ok("fs.read", { { "dir", "own-grant" }, { "rel", "missing.txt" } });
    // The range reaches past the end of this tiny file, yet the call succeeds, and the record
    // keeps the length that was asked for, 9.
    call_ok("fs.readRange", { { "dir", "own-grant" }, { "rel", "a.txt" }, { "offset", 1 }, { "len", 9 } });
    call_ok("fs.remove", { { "dir", "own-grant" }, { "rel", "d" }, { "recursive", true } });
    call_ok("fs.list", { { "dir", "gone" } });
    auto records = call_records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
    // A write is recorded by the length of its data argument as sent, here 4 characters of base64,
    // and not by the data itself. Failures add a `code`: ENOENT for a missing file, EPERM for a
    // grant the app does not have.
    std::vector<Json> const expected {
        { { "bytes", 4 }, { "cap", "fs.write" }, { "dir", "own-grant" }, { "encoding", "base64" }, { "ok", true },
            { "rel", "a.txt" } },
        { { "cap", "fs.read" }, { "code", "ENOENT" }, { "dir", "own-grant" }, { "ok", false },
            { "rel", "missing.txt" } },
        { { "cap", "fs.readRange" }, { "dir", "own-grant" }, { "len", 9 }, { "offset", 1 }, { "ok", true },
            { "rel", "a.txt" } },
        { { "cap", "fs.remove" }, { "code", "ENOENT" }, { "dir", "own-grant" }, { "ok", false }, { "recursive", true },
            { "rel", "d" } },
        { { "cap", "fs.list" }, { "code", "EPERM" }, { "dir", "gone" }, { "ok", false } },
    };
    EXPECT_EQ(records, expected);
}

TEST_F(AppFiles, ClosingTheAppDropsItsQueuedFileCalls)
{
    std::string const data(1024 * 1024, 'q');
    constexpr int calls = 24;
    for (int i = 0; i < calls; ++i) {
        post("fs.write", { { "dir", "own-grant" }, { "rel", "q" + std::to_string(i) }, { "data", data } },
            "q" + std::to_string(i));
    }
    std::size_t const before = call_records().size();
    // Dispatched to the worker, then the window closes at once: a running write completes on its own,
    // the ones still queued never run (how many ran depends on the machine), and nothing answers.
    platform.run_until_idle();
    shell->runtime().close_app(app);
    settle();
    EXPECT_EQ(shell->file_calls_in_flight(), 0u);
    // `call_records` picks out bridge calls, so the record of the closing itself does not disturb
    // this count.
    auto const ran = call_records().size() - before;
    std::size_t written = 0;
    for (int i = 0; i < calls; ++i) {
        // Each call writes a file of its own name, q0 to q23, so the files present tell how many
        // writes ran.
        written += std::filesystem::exists(data_root() / "apps" / app / "data" / ("q" + std::to_string(i))) ? 1 : 0;
    }
    EXPECT_EQ(written, ran) << "every call that ran is audited, and only those";

    // Opened again, the app gets a fresh worker.
    open_app();
    EXPECT_EQ(call_ok("fs.write", { { "dir", "own-grant" }, { "rel", "q0" }, { "data", "again" } }),
        (Json { { "size", 5 } }));
    EXPECT_EQ(call_ok("fs.read", { { "dir", "own-grant" }, { "rel", "q0" } })["data"], "again");
}

TEST_F(AppFiles, AFileCallEndingAsTheShellQuitsIsStillRecorded)
{
    post("fs.write", { { "dir", "own-grant" }, { "rel", "late.bin" }, { "data", std::string(8 * 1024 * 1024, 'z') } },
        "late");
    // Hands the write to its worker without waiting for it. Calling `settle` here would let the
    // write finish, and nothing would be left to end after the shell.
    platform.run_until_idle();
    ASSERT_TRUE(shell->quit(QuitSource::panel));
    shell.reset();
    // The write ends on its worker after the shell is gone; its record comes all the same.
    auto const expected = Json { { "bytes", 8 * 1024 * 1024 }, { "cap", "fs.write" }, { "dir", "own-grant" },
        { "ok", true }, { "rel", "late.bin" } };
    auto recorded = [&] {
        for (auto const& entry : std::filesystem::directory_iterator(data_root() / "audit")) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                // The plain search comes first, so a line is parsed only if it names the file.
                if (line.find("late.bin") != std::string::npos && Json::parse(line)["detail"] == expected) {
                    return true;
                }
            }
        }
        return false;
    };
    // With the shell gone there is no loop left to wait on, so the log is read again every 5 ms,
    // for at most 30 seconds. The steady clock keeps that limit independent of changes to the
    // system time.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!recorded() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(recorded());
}

// Calls that run on the main thread (media.open, fs.dirs) take effect after the file calls sent
// before them, however fast they came.
TEST_F(AppFiles, GrantCallsOnTheMainThreadKeepArrivalOrderWithFileCalls)
{
    std::ofstream(data_root() / "apps" / app / "data" / "song.ogg") << "la";
    // Shows that the file is there and readable through the grant, so the later ENOENT can only
    // come from the removal.
    ASSERT_EQ(call_ok("fs.stat", { { "dir", "own-grant" }, { "rel", "song.ogg" } })["exists"], true);
    FakeWebView* page = view();
    page->evaluated.clear();
    // The large write keeps the worker busy, so a `media.open` that did not wait its turn would
    // still find the song and succeed.
    post("fs.write", { { "dir", "own-grant" }, { "rel", "big.bin" }, { "data", std::string(4 * 1024 * 1024, 'b') } },
        "w");
    post("fs.remove", { { "dir", "own-grant" }, { "rel", "song.ogg" } }, "r");
    post("media.open", { { "dir", "own-grant" }, { "rel", "song.ogg" } }, "m");
    post("fs.dirs", Json::object(), "d");
    settle();
    ASSERT_EQ(page->evaluated.size(), 4u);
    EXPECT_NE(page->evaluated[0].find("\"w\", true"), std::string::npos) << page->evaluated[0];
    EXPECT_NE(page->evaluated[1].find("\"r\", true"), std::string::npos) << page->evaluated[1];
    EXPECT_EQ(answer({ page->evaluated[2] }), "\"ENOENT\", \"文件不存在\"");
    EXPECT_NE(page->evaluated[3].find("\"d\", true"), std::string::npos) << page->evaluated[3];
}

TEST_F(AppFiles, FolderPickAnswersWhenTheDialogCloses)
{
    std::filesystem::create_directories(home / "Music");
    std::ofstream(home / "Music" / "song.txt") << "la";

    // Empty because the reply is held back until the dialog closes. A second pick in the meantime
    // is answered at once with EBUSY.
    EXPECT_TRUE(send("fs.dir.pick", { { "mode", "rw" }, { "label", "音乐" } }, "p1").empty());
    ASSERT_EQ(platform.dialogs().size(), 1u);
    EXPECT_EQ(platform.dialogs()[0].kind, FakeDialog::Kind::pick_folder);
    EXPECT_EQ(platform.dialogs()[0].title, "选择要授权给应用的文件夹");
    EXPECT_EQ(answer(send("fs.dir.pick", Json::object(), "p2")), "\"EBUSY\", \"已有进行中的目录选择，请先完成或取消\"");

    FakeWebView* page = view();
    page->evaluated.clear();
    ASSERT_TRUE(platform.answer_pick(home / "Music"));
    platform.run_until_idle();
    auto picked = answer(page->evaluated);
    ASSERT_TRUE(picked.is_object()) << picked.dump();
    EXPECT_EQ(picked["cancelled"], false);
    EXPECT_EQ(picked["label"], "音乐");
    EXPECT_EQ(picked["mode"], "rw");
    EXPECT_EQ(picked["display_path"], std::filesystem::canonical(home / "Music").string());
    // The new grant can be used straight away: its id serves as `dir` in the next call.
    EXPECT_EQ(call_ok("fs.read", { { "dir", picked["grant_id"] }, { "rel", "song.txt" } })["data"], "la");

    // Cancelled: a success that says so.
    EXPECT_TRUE(send("fs.dir.pick", Json::object(), "p3").empty());
    page->evaluated.clear();
    ASSERT_TRUE(platform.answer_pick(std::nullopt));
    platform.run_until_idle();
    EXPECT_EQ(answer(page->evaluated), (Json { { "cancelled", true } }));
}

TEST_F(AppFiles, FolderPickForAClosedWindowGrantsNothing)
{
    std::filesystem::create_directories(home / "Music");
    EXPECT_TRUE(send("fs.dir.pick", Json::object(), "p1").empty());
    // The window closes while the dialog is still open, so the folder chosen next belongs to a
    // pick whose page no longer exists.
    shell->runtime().close_app(app);
    ASSERT_TRUE(platform.answer_pick(home / "Music"));
    platform.run_until_idle();
    // The one grant left is `own-grant` from the setup.
    EXPECT_EQ(shell->store().list_grants(app)->size(), 1u);

    // Opened again: the pending pick is over, a new one may start.
    open_app();
    EXPECT_TRUE(send("fs.dir.pick", Json::object(), "p2").empty());
}

TEST_F(AppFiles, MediaIsServedByTheWindowsListener)
{
    std::string content(300'000, 'm');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The alphabet repeats every 26 bytes, so a range read from a wrong offset shows in the
        // body unless it is off by a multiple of 26. Byte 1000 is `m`, as 1000 % 26 is 12.
        content[i] = static_cast<char>('a' + i % 26);
    }
    std::ofstream(data_root() / "apps" / app / "data" / "song.ogg", std::ios::binary) << content;

    auto opened = call_ok("media.open", { { "dir", "own-grant" }, { "rel", "song.ogg" } });
    ASSERT_TRUE(opened.is_object()) << opened.dump();
    std::string url = opened["url"];
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_EQ(url, shell->runtime().app_window(app)->media->base_url() + opened["media_id"].get<std::string>());
    EXPECT_EQ(opened["mime"], "audio/ogg");
    EXPECT_EQ(opened["origin"], app_origin);

    // The search starts behind the 7 characters of the scheme and so finds the slash that begins
    // the path. The part before it is the server, the rest names the media item.
    auto path_at = url.find('/', std::string_view("http://").size());
    httplib::Client client(url.substr(0, path_at));
    // Both ends of a byte range are included, so this asks for 1000 bytes. Status 206 marks a
    // partial answer.
    auto ranged = client.Get(url.substr(path_at), { { "Range", "bytes=1000-1999" } });
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->body, content.substr(1000, 1000));
    // The listener has another origin than the page, and a browser lets the page read the body
    // across origins only if this header permits it.
    EXPECT_EQ(ranged->get_header_value("Access-Control-Allow-Origin"), app_origin);

    // The listener lives exactly as long as the window.
    shell->runtime().close_app(app);
    // Connecting must fail now; the limit keeps a connection that merely hangs from holding up the
    // test for long.
    client.set_connection_timeout(2);
    EXPECT_FALSE(client.Get(url.substr(path_at)));
}

}
}
