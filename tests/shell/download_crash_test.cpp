// A download whose process dies without a word: the shell's download side runs in a child process
// that the test kills with SIGKILL in the middle of a multi-connection download; the next start's
// store maintenance and a resumed download must give the whole file with the right SHA-256.

#include "audit/audit_log.h"
#include "db/schema.h"
#include "db/store.h"
#include "net/net_capabilities.h"
#include "net/test_http_server.h"
#include "shell/store_maintenance.h"
#include "support/temp_dir.h"
#include "util/hash.h"
#include "util/time.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <thread>

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t file_size = 64 * mib;
// The length of 12 is explicit because a plain C string would end at the first zero byte. The
// literal is split after \x20 because the following "f" is a hex digit and would be read as part
// of the escape.
std::string const mp4_header = std::string("\0\0\0\x20"
                                           "ftypisom",
    12);

// The network capabilities with a main-thread queue of their own, run by hand.
struct Downloads {
    // Guards the queue but not `answer`, so `reply` has to run on the thread that calls download
    // or runs the tasks.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::optional<Result<Json>> answer;
    // Declared last and therefore destroyed first: the callbacks it was given capture `this` and
    // use the members above.
    std::unique_ptr<NetCapabilities> net;

    Downloads(Store& store, fs::path const& data_root)
    {
        NetContext context;
        context.store = &store;
        context.data_root = data_root;
        context.post = [this](std::function<void()> task) {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(task));
            wake.notify_all();
        };
        context.reply = [this](std::string const&, std::string const&, std::string const&, Result<Json> const& result) {
            answer = result;
        };
        net = std::make_unique<NetCapabilities>(context);
    }

    // Runs posted tasks until the download is answered or `give_up` passes.
    bool run_until_answered(std::chrono::steady_clock::time_point give_up)
    {
        while (!answer) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                // With a task queued the wait returns true even after `give_up`, so the deadline
                // takes effect once the queue is empty.
                if (!wake.wait_until(lock, give_up, [&] { return !queue.empty(); })) {
                    return false;
                }
                task = std::move(queue.front());
                queue.pop_front();
            }
            // Runs with the lock released, because a task may post another one and the mutex is
            // not recursive.
            task();
        }
        return true;
    }
};

// Opens the database anew on each call, so the polling parent sees what the child has committed.
// An error, or a count other than one, gives nullopt, which the poll takes as "not yet". The limit
// of 10 lets an unexpected second record show up.
std::optional<DownloadRecord> only_download(fs::path const& db, std::string const& app_id)
{
    auto store = open_store(db);
    if (!store) {
        return std::nullopt;
    }
    auto list = store->list_downloads(app_id, 10);
    if (!list || list->size() != 1) {
        return std::nullopt;
    }
    return list->front();
}

TEST(DownloadCrash, KilledMultiConnectionDownloadResumesFromItsUnbrokenPrefix)
{
    testing_support::TempDir root;
    auto body = test::patterned_body(mp4_header);
    test::TestHttpServer server([&](test::TestRequest const& request) {
        auto response = test::serve_ranges(request, body, file_size, { { "Content-Type", "video/mp4" } });
        // Slowed down so that the download is still running when the parent kills the child: a
        // quarter of the file, 16 MiB, takes about a second on one connection.
        response.bytes_per_second = 16 * mib;
        return response;
    });
    std::string const app_id = "app1";
    auto const db = root.path() / "shell.db";
    auto const dir = root.path() / "apps" / app_id;
    fs::create_directories(dir);
    {
        // The braces close this store before the fork below.
        auto store = open_store(db);
        ASSERT_TRUE(store && migrate(store->database()));
        AppRecord app;
        app.app_id = app_id;
        app.origin = server.origin();
        app.start_url = app.origin + "/";
        app.name = "Crash";
        app.manifest_snapshot = "{}";
        app.manifest_hash = "h";
        ASSERT_TRUE(store->insert_app(app));
        ASSERT_TRUE(store->set_permission(app_id, "net.download", PermissionChange::grant));
        // The grant id "dl" is what `args` passes as "dir", and its path is the app's own
        // directory, so the finished file is expected at apps/app1/clip.mp4.
        ASSERT_TRUE(store->insert_grant({ "dl", app_id, "下载", "apps/" + app_id, "rw", "app", "data_root", {} }));
    }
    Json const args { { "url", server.url("/clip.mp4") }, { "dir", "dl" }, { "rel", "clip.mp4" }, { "threads", 4 } };

    // The child opens the store itself (nothing of the parent's SQLite is used across the fork)
    // and downloads until it is killed.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which runs no destructors for its copies of the parent's
    // objects, such as the temporary directory and the server. Exit codes 2 and 3 mean it was not
    // killed, and they fail the WIFSIGNALED check.
    if (child == 0) {
        auto store = open_store(db);
        if (!store) {
            ::_exit(2);
        }
        Downloads downloads(*store, root.path());
        CapabilityCall call { app_id, "main", "d1", args };
        downloads.net->download(call);
        downloads.run_until_answered(std::chrono::steady_clock::now() + 60s);
        ::_exit(3);
    }

    // Killed once the kept prefix is on record and the ranges are under way.
    std::optional<DownloadRecord> running;
    auto give_up = std::chrono::steady_clock::now() + 30s;
    // If no prefix is recorded within 30 seconds, the loop ends, the child is still killed and
    // reaped, and the checks after that fail.
    while (std::chrono::steady_clock::now() < give_up) {
        running = only_download(db, app_id);
        if (running && running->resume_from > 0) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting here also makes sure that the child has stopped writing before the file and the
    // database are examined.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << status;
    ASSERT_TRUE(running && running->tmp_rel && running->resume_from > 0);
    auto const partial = dir / *running->tmp_rel;
    // The partial file has its full size from early on, so its size says nothing about how much
    // arrived; `resume_from` does.
    ASSERT_EQ(fs::file_size(partial), file_size) << "the file was preallocated";

    // The next start keeps the recorded prefix only.
    auto store = open_store(db);
    ASSERT_TRUE(store);
    auto audit = AuditLog::open(root.path());
    run_store_maintenance(*store, audit, root.path(), now_ms());
    auto interrupted = store->get_download(running->download_id);
    ASSERT_TRUE(interrupted && *interrupted);
    EXPECT_EQ((*interrupted)->status, "interrupted");
    ASSERT_TRUE((*interrupted)->tmp_rel);
    // Read again after maintenance, because the child may have recorded a longer prefix between
    // the last poll and the kill.
    auto const kept = (*interrupted)->resume_from;
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, static_cast<std::int64_t>(file_size));
    // Maintenance has cut off everything past the prefix, including ranges that other connections
    // had already written further on.
    EXPECT_EQ(fs::file_size(partial), static_cast<std::uintmax_t>(kept));

    // Resumed from there, the file is whole and intact.
    auto const requests_before = server.requests().size();
    Downloads downloads(*store, root.path());
    Json resume = args;
    resume["resume"] = true;
    CapabilityCall call { app_id, "main", "d2", resume };
    downloads.net->download(call);
    ASSERT_TRUE(downloads.run_until_answered(std::chrono::steady_clock::now() + 60s));
    ASSERT_TRUE(*downloads.answer) << downloads.answer->error().message;
    auto const& done = **downloads.answer;
    EXPECT_EQ(done["resumed"], true);
    EXPECT_EQ(done["size"], file_size);
    std::string bytes(file_size, '\0');
    body(0, bytes);
    // The hash has to cover the kept prefix as well as the newly fetched bytes. The stored file is
    // hashed separately below, so a right answer with wrong contents on disk still fails.
    EXPECT_EQ(done["sha256"], sha256_hex(bytes));
    std::ifstream in(dir / "clip.mp4", std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(sha256_hex(stored), sha256_hex(bytes));
    // The rest comes in a single request although `args` asks for 4 threads. With a prefix of
    // 1048576 bytes, for example, the header would be "bytes=1048576-".
    ASSERT_EQ(server.requests().size(), requests_before + 1);
    EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_FALSE(fs::exists(partial));
}

}
}
