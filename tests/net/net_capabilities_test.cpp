// The network capabilities as the bridge calls them, with a real store, a real audit log, a server
// on 127.0.0.1 and a hand-run main-thread queue.

#include "db/schema.h"
#include "net/net_capabilities.h"
#include "net/test_http_server.h"
#include "support/temp_dir.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

namespace nimbrel {
namespace {

using test::TestHttpServer;
using test::TestRequest;
using test::TestResponse;
namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1024 * 1024;
// The length has to be given because the bytes begin with zeros, at which a plain C string would
// end: 4 bytes and the 8 letters make 12. The literal is in two pieces because the f of "ftyp" is
// a hexadecimal digit and would otherwise be read as part of \x20.
std::string const mp4_header = std::string("\0\0\0\x20"
                                           "ftypisom",
    12);

struct Reply {
    std::string app_id;
    std::string label;
    std::string request_id;
    Result<Json> answer;
};

// A dialog that was asked for but not answered. The test plays the user by calling done with true
// or false whenever it likes, which lets it look at the state while the question is still open.
struct Question {
    std::string title;
    std::string body;
    std::function<void(bool)> done;
};

// The test's own thread plays the main thread. Work posted by the capabilities waits in queue
// until pump_until runs it, and the callbacks set up in start record what they are given. Only
// queue is guarded by the mutex; the recorded lists are not, so they must be touched on the test's
// thread alone. A test calls add_app and start first, then makes calls and pumps for their
// answers.
class NetCaps : public testing::Test {
protected:
    testing_support::TempDir root;
    std::optional<Store> store;
    std::optional<AuditLog> audit;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::vector<Reply> replies;
    std::vector<Json> events;
    std::vector<Question> questions;
    std::vector<std::string> reports;
    // A clock in milliseconds that moves only when a test adds to it, so rate windows and waiting
    // periods can be crossed without sleeping. Time limits on real transfers do not follow it.
    std::int64_t monotonic { 1000000 };
    std::unique_ptr<NetCapabilities> net;
    std::shared_ptr<HostResolver> resolver;
    int request_counter { 0 };
    // start copies this into the context, so a test has to set it before start and call start
    // again after changing it.
    NetContext::ServiceRoute route_service;

    void SetUp() override
    {
        // The order matters: the store is opened and moved into place, and its tables are made by
        // migrate before add_app can insert anything. Only the folder of app1 is created here.
        auto opened = open_store(root.path() / "shell.db");
        ASSERT_TRUE(opened) << opened.error().message;
        store.emplace(std::move(*opened));
        ASSERT_TRUE(migrate(store->database()));
        audit.emplace(AuditLog::open(root.path()));
        fs::create_directories(root.path() / "apps" / "app1");
    }

    // Ends net while the store, the audit log and the lists its callbacks write to are still
    // alive.
    void TearDown() override { net.reset(); }

    // Builds net from callbacks that record instead of acting. It may be called again within a
    // test, in which case the new object is built before the old one is destroyed. The stub is
    // kept as a plain pointer, so it has to live as long as net uses it; without one the resolver
    // is null.
    void start(HostResolver const* stub = nullptr)
    {
        NetContext context;
        context.store = &*store;
        context.audit = &*audit;
        context.data_root = root.path();
        // Locks because a worker thread may call it. It just queues the task, and nothing runs
        // until the test pumps, which is what keeps the other callbacks on one thread.
        context.post = [this](std::function<void()> task) {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(task));
            wake.notify_all();
        };
        context.reply = [this](std::string const& app, std::string const& label, std::string const& id,
                            Result<Json> const& answer) {
            replies.push_back({ app, label, id, answer });
        };
        context.download_event
            = [this](std::string const&, std::string const&, Json const& payload) { events.push_back(payload); };
        // Returns without an answer, so the request stays pending until the test calls the stored
        // done.
        context.confirm = [this](std::string const& title, std::string const& body, std::function<void(bool)> done) {
            questions.push_back({ title, body, std::move(done) });
        };
        // Reads the member at each call, so a change to monotonic counts from the next call on,
        // without a new start.
        context.monotonic_ms = [this] { return monotonic; };
        context.resolver = stub;
        context.route_service = route_service;
        context.report = [this](std::string const& line) { reports.push_back(line); };
        net = std::make_unique<NetCapabilities>(context);
    }

    // Stores an app with its permissions and two directory grants. The ASSERT macros leave only
    // this helper when they fail; the test that called it goes on.
    void add_app(std::string const& app_id, std::string const& origin, std::vector<std::string> hosts = {},
        std::vector<std::string> perms = { "net.fetch", "net.download" })
    {
        AppRecord app;
        app.app_id = app_id;
        app.origin = origin;
        app.start_url = origin + "/";
        app.name = "测试应用";
        app.manifest_snapshot = "{}";
        app.manifest_hash = "h";
        app.declared_hosts = std::move(hosts);
        auto inserted = store->insert_app(app);
        ASSERT_TRUE(inserted) << inserted.error().message;
        for (auto const& perm : perms) {
            ASSERT_TRUE(store->set_permission(app_id, perm, PermissionChange::grant));
        }
        // Both grants cover the same folder and differ in id, label and mode. A refusal for "ro-"
        // therefore comes from the grant that was named and not from the path.
        ASSERT_TRUE(store->insert_grant(
            DirGrant { "g-" + app_id, app_id, "应用目录", "apps/" + app_id, "rw", "app", "data_root", std::nullopt }));
        ASSERT_TRUE(store->insert_grant(
            DirGrant { "ro-" + app_id, app_id, "只读", "apps/" + app_id, "ro", "app", "data_root", std::nullopt }));
    }

    // Ids count up from r1. Each test gets a fresh fixture, so the first call of a test is r1
    // whatever ran before it.
    CapabilityCall call(std::string const& app_id, Json args)
    {
        return { app_id, "main", "r" + std::to_string(++request_counter), std::move(args) };
    }

    // Runs main-thread tasks until `done` holds (or a generous minute passes).
    void pump_until(std::function<bool()> const& done)
    {
        // One deadline for the whole pump. A steady trickle of tasks does not extend the wait for
        // the next one.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Checked before waiting, so a condition that already holds runs no task. It is evaluated
        // without the lock and so should read only what the test's thread owns.
        while (!done()) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                // Waiting on the queue's state covers a task that was posted before the wait
                // began, as well as wake-ups without a cause.
                if (!wake.wait_until(lock, give_up, [&] { return !queue.empty(); })) {
                    // Leaves pump_until but not the test, which goes on with whatever has arrived
                    // so far.
                    FAIL() << "nothing more arrived";
                }
                task = std::move(queue.front());
                queue.pop_front();
            }
            // Runs after the lock is released. A task that posts another one would otherwise lock
            // a mutex its own thread already holds.
            task();
        }
    }

    // Takes the outcome of a call that has already been made and pumps until one more reply has
    // come in. With other calls in flight, that reply may belong to one of them. The reference
    // points into the replies vector, which the next reply may reallocate, so read it before
    // pumping again.
    Reply const& answer_of(CapabilityOutcome outcome)
    {
        EXPECT_TRUE(std::holds_alternative<AnswersLater>(outcome));
        auto before = replies.size();
        pump_until([&] { return replies.size() > before; });
        return replies.back();
    }

    // Joins the files of the audit folder in whatever order the directory gives them. Tests should
    // search the result for pieces and not rely on the order between files.
    std::string audit_text() const
    {
        std::string all;
        for (auto const& entry : fs::directory_iterator(root.path() / "audit")) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }
};

// Gives an empty Error when the outcome is something else. The comparison that follows then fails
// with a readable message, where a bare std::get would throw.
Error error_of(CapabilityOutcome const& outcome)
{
    EXPECT_TRUE(std::holds_alternative<Error>(outcome));
    return std::holds_alternative<Error>(outcome) ? std::get<Error>(outcome) : Error {};
}

// One server for most tests, with the path choosing the behaviour. The object is built straight in
// the caller's variable, so no copy or move takes place.
TestHttpServer web_server()
{
    return TestHttpServer([](TestRequest const& request) {
        TestResponse response;
        auto const& t = request.target;
        if (t.starts_with("/hop/")) {
            // /hop/N gives N + 1 redirects: /hop/2 leads to /hop/1, /hop/0 and then /json, which
            // is three. The 5 skips the letters of "/hop/".
            int left = std::stoi(t.substr(5));
            response.status = 302;
            response.headers = { { "Location", left == 0 ? "/json" : "/hop/" + std::to_string(left - 1) } };
            return response;
        }
        if (t == "/json") {
            response.headers
                = { { "Content-Type", "application/json; charset=utf-8" }, { "ETag", "\"1\"" }, { "X-Other", "no" } };
            // Echoes the Authorization header, so a test can see whether it was sent. Without it
            // the body is {"auth":""}, the 11 bytes that the size checks expect.
            response.body = R"({"auth":")" + request.header("authorization") + "\"}";
        } else if (t == "/problem") {
            response.status = 422;
        } else if (t == "/problem+json") {
            response.headers = { { "Content-Type", "application/problem+json" } };
            response.body = "{}";
        } else if (t == "/binary") {
            response.headers = { { "Content-Type", "application/octet-stream" } };
            response.body = "x";
        } else if (t == "/latin1") {
            response.headers = { { "Content-Type", "text/html; charset=iso-8859-1" } };
            // The byte E9 is a letter in ISO 8859-1, but at the end of a text it is not valid
            // UTF-8, so this body cannot be passed on as UTF-8 unchanged.
            response.body = "caf\xE9";
        } else if (t == "/echo") {
            response.headers = { { "Content-Type", "text/plain" } };
            response.body = request.method + " " + request.header("content-type") + " " + request.body;
        } else if (t == "/private") {
            response.status = 301;
            response.headers = { { "Location", "https://x.cdn.test/a" } };
        } else if (t == "/big") {
            response.headers = { { "Content-Type", "text/plain" } };
            // One byte over the 4 MiB that a fetch may return.
            response.body = std::string(4 * mib + 1, 'a');
        } else if (t.starts_with("/video")) {
            auto generate = test::patterned_body(mp4_header);
            auto size = t == "/video-big" ? 3 * mib : 2 * mib;
            response = test::serve_ranges(request, generate, size, { { "Content-Type", "video/mp4" } });
            // Has to come after serve_ranges, whose result replaces the whole response. At 512 KiB
            // a second the 2 MiB take about 4 seconds, long enough for a test to step in.
            if (t == "/video-slow") {
                response.bytes_per_second = 512 * 1024;
            }
        } else {
            response.status = 404;
        }
        return response;
    });
}

// Follows one call from request to reply and audit. The reply must carry the call's id, and the
// audit line must hold the byte count, host, path and status.
TEST_F(NetCaps, FetchAnswersTextFromTheOwnOriginAndAudits)
{
    auto server = web_server();
    add_app("app1", server.origin());
    start();
    auto const& reply = answer_of(net->fetch(call("app1", { { "url", server.url("/json") } })));
    ASSERT_TRUE(reply.answer) << reply.answer.error().message;
    EXPECT_EQ(reply.request_id, "r1");
    // The comparison is exact, so it also shows what is left out: the server sent X-Other, and the
    // reply does not contain it. Header names come back in lower case.
    EXPECT_EQ(*reply.answer,
        (Json { { "status", 200 }, { "body", R"({"auth":""})" }, { "encoding", "utf8" },
            { "headers",
                { { "content-type", "application/json; charset=utf-8" }, { "etag", "\"1\"" },
                    { "content-length", "11" } } } }));
    EXPECT_NE(audit_text().find(R"("event":"net.fetch")"), std::string::npos);
    EXPECT_NE(audit_text().find(R"({"bytes":11,"host":"127.0.0.1","path":"/json","status":200})"), std::string::npos)
        << audit_text();
    EXPECT_EQ(server.requests().front().header("user-agent"), "Nimbrel/0.4.0");
}

// The svc.localhost route: permission first, then the hook; the answer comes from the local
// address the hook gave, the audit names the service.
TEST_F(NetCaps, FetchRoutesServiceAddressesThroughTheHook)
{
    auto server = web_server();
    add_app("app1", "https://app.example", {}, { "net.fetch" });
    // Collects each call of the hook with the app and the URL it was given. An empty list proves
    // that a refusal came before the hook was asked.
    std::vector<std::string> routed;
    route_service = [&](std::string const& app_id, std::string_view url) -> Result<std::optional<std::string>> {
        routed.push_back(app_id + " " + std::string(url));
        if (url.find("/stopped") != std::string_view::npos) {
            return Error { ErrorCode::enoent, "扩展未启动：请先调用 svc.start", {}, {} };
        }
        // The app's own origin is app.example, so the local address has to be approved for it
        // here. Without this the routed request would fall to the host check.
        TRY(store->approve_host({ app_id, "127.0.0.1", server.port(), "http", 1 }));
        return std::optional<std::string>(server.url("/json"));
    };
    start();
    auto const service_url = std::string("https://svc.localhost/idx/json?q=1");

    auto denied = error_of(net->fetch(call("app1", { { "url", service_url } })));
    EXPECT_EQ(denied.code, ErrorCode::eperm);
    EXPECT_EQ(denied.message, "缺少权限: svc.local");
    EXPECT_TRUE(routed.empty());

    ASSERT_TRUE(store->set_permission("app1", "svc.local", PermissionChange::grant));
    auto const& reply = answer_of(net->fetch(call("app1", { { "url", service_url } })));
    ASSERT_TRUE(reply.answer) << reply.answer.error().message;
    EXPECT_EQ((*reply.answer)["body"], R"({"auth":""})");
    EXPECT_EQ(routed, std::vector<std::string> { "app1 " + service_url });
    // The audit keeps the host and path that the app asked for, not the local address that
    // answered, and it leaves out the query ?q=1.
    EXPECT_NE(
        audit_text().find(R"({"bytes":11,"host":"svc.localhost","path":"/idx/json","status":200})"), std::string::npos)
        << audit_text();

    // An error from the hook reaches the app as it is, with code and message unchanged, and as an
    // immediate refusal.
    auto stopped = error_of(net->fetch(call("app1", { { "url", "https://svc.localhost/stopped" } })));
    EXPECT_EQ(stopped.code, ErrorCode::enoent);
    EXPECT_EQ(stopped.message, "扩展未启动：请先调用 svc.start");
    // Without a first path segment there is no route; the URL policy answers.
    routed.clear();
    EXPECT_EQ(error_of(net->fetch(call("app1", { { "url", "https://svc.localhost/" } }))).code, ErrorCode::eperm);
    EXPECT_TRUE(routed.empty());

    // A shell without services: no service is running.
    route_service = nullptr;
    // The hook was copied by the earlier start, so clearing the member takes effect only with this
    // new one. The permission granted above is in the store and still holds, so the call gets past
    // that check.
    start();
    EXPECT_EQ(error_of(net->fetch(call("app1", { { "url", service_url } }))).message, "扩展未启动：请先调用 svc.start");
}

// Also used by the download rules. These cases go through error_of, so the refusal has to be
// returned at once and not through the queue.
struct FetchRefusal {
    Json args;
    ErrorCode code;
    std::string message;
};

TEST_F(NetCaps, FetchArgumentRules)
{
    auto server = web_server();
    add_app("app1", server.origin());
    start();
    auto url = server.url("/json");
    // Header names are compared without regard to case, so Accept and accept collide. Content-Type
    // is refused for this GET, while the POST further down may send it. The clock stands still
    // here, so all calls share one rate window: 12 refusals and 2 posts are 14, which stays under
    // the limit of 20 even if refused calls count.
    std::vector<FetchRefusal> cases {
        { Json::object(), ErrorCode::einval, "缺少参数: url" },
        { { { "url", url }, { "method", "PUT" } }, ErrorCode::einval, "method 只支持 GET / POST" },
        { { { "url", url }, { "headers", { { "Accept", "a" }, { "accept", "b" } } } }, ErrorCode::einval,
            "请求头重复：accept" },
        { { { "url", url }, { "headers", { { "X-Test", "1" } } } }, ErrorCode::einval,
            "不允许的请求头：X-Test（仅 Referer/Accept/Authorization/Content-Type）" },
        { { { "url", url }, { "headers", { { "Content-Type", "text/plain" } } } }, ErrorCode::einval,
            "下载不支持 Content-Type 头" },
        { { { "url", url }, { "headers", { { "Accept", "a\r\nX: y" } } } }, ErrorCode::einval, "请求头 Accept 非法" },
        { { { "url", url }, { "headers", { { "Accept", 1 } } } }, ErrorCode::einval, "请求头 Accept 必须是字符串" },
        { { { "url", url }, { "headers", "x" } }, ErrorCode::einval, "headers 必须是对象" },
        { { { "url", url }, { "body", "x" } }, ErrorCode::einval, "GET 不接受 body" },
        { { { "url", url }, { "timeoutMs", 999 } }, ErrorCode::einval, "timeoutMs 须在 1000-30000 之间" },
        { { { "url", url }, { "timeoutMs", 30001 } }, ErrorCode::einval, "timeoutMs 须在 1000-30000 之间" },
        { { { "url", "https://elsewhere.example/" } }, ErrorCode::eperm, "主机不在白名单：elsewhere.example" },
    };
    for (auto const& c : cases) {
        auto error = error_of(net->fetch(call("app1", c.args)));
        EXPECT_EQ(error.code, c.code) << c.args.dump();
        EXPECT_EQ(error.message, c.message) << c.args.dump();
    }

    // "post" is POST, with Content-Type allowed; a non-integer timeout means the default.
    auto const& posted = answer_of(net->fetch(call("app1",
        { { "url", server.url("/echo") }, { "method", "post" }, { "timeoutMs", "fast" },
            { "headers", { { "Content-Type", "text/plain" } } }, { "body", "hi" } })));
    ASSERT_TRUE(posted.answer);
    EXPECT_EQ((*posted.answer)["body"], "POST text/plain hi");

    // 65537 is 64 * 1024 + 1. Unlike the cases above, this refusal arrives later as a reply, so it
    // has to be pumped for.
    auto const& too_big = answer_of(net->fetch(
        call("app1", { { "url", server.url("/echo") }, { "method", "POST" }, { "body", std::string(65537, 'x') } })));
    ASSERT_FALSE(too_big.answer);
    EXPECT_EQ(too_big.answer.error().code, ErrorCode::etoolarge);
    EXPECT_EQ(too_big.answer.error().message, "POST body 超过 64KB");
}

// The clock stands still, so 20 calls fill the window of app1 and the next one is refused with
// ebusy, while app2 still gets through. Moving the clock by 1000 ms opens a new window.
TEST_F(NetCaps, FetchRateWindowIsPerApp)
{
    auto server = web_server();
    add_app("app1", server.origin());
    add_app("app2", server.origin());
    start();
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(std::holds_alternative<AnswersLater>(net->fetch(call("app1", { { "url", server.url("/json") } }))));
    }
    auto error = error_of(net->fetch(call("app1", { { "url", server.url("/json") } })));
    EXPECT_EQ(error.code, ErrorCode::ebusy);
    EXPECT_EQ(error.message, "net.fetch 超过 20 次/秒");
    EXPECT_TRUE(std::holds_alternative<AnswersLater>(net->fetch(call("app2", { { "url", server.url("/json") } }))));
    monotonic += 1000;
    EXPECT_TRUE(std::holds_alternative<AnswersLater>(net->fetch(call("app1", { { "url", server.url("/json") } }))));
    // 20 calls, one from app2 and one after the window moved make 22; the refused call adds no
    // reply. Waiting for all of them lets the requests finish before the server goes out of scope.
    pump_until([&] { return replies.size() == 22; });
}

// One time limit for the whole call: a chain of slow redirects ends with the timeout once that
// limit has passed, before its later hops are asked for.
TEST_F(NetCaps, FetchTimeLimitCoversTheWholeRedirectChain)
{
    // Every hop answers after 600 ms; three redirects and the target would take 2.4 s.
    TestHttpServer server([](TestRequest const& request) {
        // Holds each answer back for less than the whole limit, so no single hop would time out by
        // itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        TestResponse response;
        int left = std::stoi(request.target.substr(6));
        if (left > 0) {
            response.status = 302;
            response.headers = { { "Location", "/slow/" + std::to_string(left - 1) } };
        } else {
            response.headers = { { "Content-Type", "text/plain" } };
            response.body = "too late";
        }
        return response;
    });
    add_app("app1", server.origin());
    start();
    // The first answer comes at about 600 ms and the second would come at 1200 ms, past the limit
    // of 1000. A limit that started again at each hop would let the chain reach its end.
    auto const& reply
        = answer_of(net->fetch(call("app1", { { "url", server.url("/slow/3") }, { "timeoutMs", 1000 } })));
    ASSERT_FALSE(reply.answer) << reply.answer->dump();
    EXPECT_EQ(reply.answer.error().code, ErrorCode::eio);
    EXPECT_EQ(reply.answer.error().message, "网络超时");
    EXPECT_EQ(reply.answer.error().data, (Json { { "reason", "timeout" } }));
    auto requests = server.requests();
    // /slow/0 is the fourth request of the chain. Had it been served, the call would have kept on
    // asking after its time was up.
    EXPECT_TRUE(std::ranges::none_of(requests, [](TestRequest const& r) { return r.target == "/slow/0"; }))
        << requests.size() << " hops were served";
}

// An app has at most six fetch workers; further calls wait for one and are answered in turn.
TEST_F(NetCaps, FetchWorkersOfAnAppAreBoundedAndTheRestWait)
{
    // The gate and what it guards are shared between the server's threads and the test. They are
    // declared before the server, so they outlive the handler that refers to them.
    std::mutex gate;
    std::condition_variable gate_cv;
    bool released = false;
    int arrived = 0;
    TestHttpServer server([&](TestRequest const&) {
        std::unique_lock lock(gate);
        ++arrived;
        gate_cv.notify_all();
        // Holds the request open until the test releases it, which keeps the workers busy while
        // they are counted. The 30 seconds keep a failing test from hanging.
        gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        TestResponse response;
        response.headers = { { "Content-Type", "text/plain" } };
        response.body = "ok";
        return response;
    });
    add_app("app1", server.origin());
    add_app("app2", server.origin());
    start();
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(std::holds_alternative<AnswersLater>(net->fetch(call("app1", { { "url", server.url("/a") } }))));
    }
    // Of the 8 calls 6 run and 2 wait. These numbers are read right after the calls and cannot
    // shift, because no request is answered before the gate opens.
    EXPECT_EQ(net->fetch_load("app1").running, 6u);
    EXPECT_EQ(net->fetch_load("app1").waiting, 2u);
    EXPECT_TRUE(std::holds_alternative<AnswersLater>(net->fetch(call("app2", { { "url", server.url("/b") } }))));
    EXPECT_EQ(net->fetch_load("app2").running, 1u);
    {
        std::unique_lock lock(gate);
        // Seven requests can be at the server together: six from app1 and one from app2. The two
        // waiting calls arrive only after others have been released.
        ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 7; }));
        released = true;
        gate_cv.notify_all();
    }
    pump_until([&] { return replies.size() == 9; });
    for (auto const& reply : replies) {
        ASSERT_TRUE(reply.answer) << reply.answer.error().message;
        EXPECT_EQ((*reply.answer)["body"], "ok");
    }
    // Eight calls from app1 and one from app2 make 9, so the waiting calls were sent as well, and
    // each once.
    EXPECT_EQ(server.requests().size(), 9u);
    EXPECT_EQ(net->fetch_load("app1").running, 0u);
    EXPECT_EQ(net->fetch_load("app1").waiting, 0u);
}

// A row without a code expects success, and its message and data are not read then.
struct FetchOutcomeCase {
    std::string path;
    Json extra;
    std::optional<ErrorCode> code;
    std::string message;
    Json data;
};

TEST_F(NetCaps, FetchResponsesAndRedirects)
{
    auto server = web_server();
    // The pattern covers the redirect target x.cdn.test. The /private row therefore gets past the
    // host list and is refused for the address the name resolves to.
    add_app("app1", server.origin(), { "*.cdn.test" });
    struct Stub final : HostResolver {
        std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view, std::uint16_t) const override
        {
            return std::vector<IpAddress> { Ipv4Address { 0x0a010203 } };
        }
    } stub;
    start(&stub);
    // The two hop rows fix the limit at three redirects: /hop/2 makes three and succeeds, /hop/3
    // makes four and is refused. The content type is judged by more than application/json, since
    // application/problem+json passes. A POST is refused at its first redirect.
    std::vector<FetchOutcomeCase> cases {
        { "/hop/2", Json::object(), std::nullopt, "", nullptr },
        { "/hop/3", Json::object(), ErrorCode::eperm, "重定向次数过多", Json { { "reason", "redirect" } } },
        { "/problem", Json::object(), ErrorCode::eio, "HTTP 422", Json { { "reason", "status" } } },
        { "/nothing", Json::object(), ErrorCode::eio, "HTTP 404", Json { { "reason", "status" } } },
        { "/binary", Json::object(), ErrorCode::ebadtype, "响应不是文本/JSON（二进制请用 net.download）",
            Json { { "reason", "content_type" } } },
        { "/problem+json", Json::object(), std::nullopt, "", nullptr },
        { "/latin1", Json::object(), ErrorCode::eio, "响应不是 UTF-8", Json { { "reason", "encoding" } } },
        { "/big", Json::object(), ErrorCode::etoolarge, "响应体超过 4MB", nullptr },
        { "/private", Json::object(), ErrorCode::eperm, "目标解析到内网或保留地址，已拒绝（SSRF）",
            Json { { "reason", "ssrf" } } },
        { "/hop/0", { { "method", "POST" } }, ErrorCode::eperm, "POST 不接受重定向",
            Json { { "reason", "redirect" } } },
    };
    for (auto const& c : cases) {
        Json args = c.extra;
        args["url"] = server.url(c.path);
        auto const& reply = answer_of(net->fetch(call("app1", args)));
        if (!c.code) {
            EXPECT_TRUE(reply.answer) << c.path << ": " << reply.answer.error().message;
            continue;
        }
        ASSERT_FALSE(reply.answer) << c.path;
        EXPECT_EQ(reply.answer.error().code, *c.code) << c.path;
        EXPECT_EQ(reply.answer.error().message, c.message) << c.path;
        // Missing data is compared as null, which is what the /big row expects.
        EXPECT_EQ(reply.answer.error().data.value_or(nullptr), c.data) << c.path;
    }

    // The Authorization header goes to the first hop only, even when the next one is the same origin.
    auto const& redirected = answer_of(net->fetch(
        call("app1", { { "url", server.url("/hop/0") }, { "headers", { { "Authorization", "Bearer t" } } } })));
    ASSERT_TRUE(redirected.answer);
    EXPECT_EQ((*redirected.answer)["body"], R"({"auth":""})");
    // The counterpart to the call above: without a redirect the same header does arrive, so the
    // empty value there is due to the hop.
    auto const& direct = answer_of(net->fetch(
        call("app1", { { "url", server.url("/json") }, { "headers", { { "Authorization", "Bearer t" } } } })));
    EXPECT_EQ((*direct.answer)["body"], R"({"auth":"Bearer t"})");

    // With follow set to false the 302 is a successful answer and not an error, and the app can
    // read the target from the location header.
    auto const& unfollowed
        = answer_of(net->fetch(call("app1", { { "url", server.url("/hop/0") }, { "follow", false } })));
    ASSERT_TRUE(unfollowed.answer);
    EXPECT_EQ(*unfollowed.answer,
        (Json { { "status", 302 }, { "headers", { { "location", "/json" }, { "content-length", "0" } } },
            { "body", "" }, { "encoding", "utf8" } }));
}

TEST_F(NetCaps, HostRequestAsksOnceRemembersRefusalsAndLimits)
{
    add_app("app1", "https://app.example");
    add_app("app2", "https://app2.example", {}, { "media.read" });
    start();
    // app2 was added with media.read alone. Either network permission would do, but having neither
    // refuses the call before any dialog is shown.
    auto error = error_of(net->hosts_request(call("app2", { { "host", "a.example" } })));
    EXPECT_EQ(error.message, "需要先获得 net.fetch 或 net.download 权限");

    auto pending = net->hosts_request(call("app1", { { "host", "::1" }, { "scheme", "http" } }));
    EXPECT_TRUE(std::holds_alternative<AnswersLater>(pending));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "Nimbrel 网络访问确认");
    EXPECT_NE(questions[0].body.find("http://[::1]:80"), std::string::npos) << questions[0].body;
    EXPECT_NE(questions[0].body.find("⚠ 这是一个 IP 直连地址（不是域名）。"), std::string::npos);
    // The first question is still open at this point, so a second request from the same app is
    // refused even though it names another host.
    EXPECT_EQ(error_of(net->hosts_request(call("app1", { { "host", "b.example" } }))).message, "已有待确认的主机请求");
    // Answering the dialog replies directly, without a pump, so the next line can already count
    // the reply.
    questions[0].done(true);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(
        *replies[0].answer, (Json { { "approved", true }, { "host", "::1" }, { "port", 80 }, { "scheme", "http" } }));
    auto hosts = store->list_hosts("app1");
    ASSERT_TRUE(hosts && hosts->size() == 1);
    EXPECT_EQ((*hosts)[0].host, "::1");
    // [::1] and ::1 come down to the same stored host. An approved host is answered at once,
    // marked as reused, and asks no second question.
    auto again = net->hosts_request(call("app1", { { "host", "[::1]" }, { "scheme", "http" } }));
    EXPECT_EQ(std::get<Json>(again),
        (Json { { "approved", true }, { "host", "::1" }, { "port", 80 }, { "scheme", "http" }, { "reused", true } }));

    EXPECT_TRUE(std::holds_alternative<AnswersLater>(net->hosts_request(call("app1", { { "host", "c.example" } }))));
    questions.back().done(false);
    EXPECT_EQ(*replies.back().answer,
        (Json { { "approved", false }, { "host", "c.example" }, { "port", 443 }, { "scheme", "https" } }));
    auto denied = error_of(net->hosts_request(call("app1", { { "host", "c.example" } })));
    EXPECT_EQ(denied.code, ErrorCode::eperm);
    EXPECT_EQ(denied.message, "该主机刚被拒绝，请 5 分钟后再试");
    EXPECT_EQ(denied.data, (Json { { "host", "c.example" }, { "reason", "denied" } }));
    // 300000 ms are the 5 minutes named in the refusal. Once they have passed, the same host may
    // be asked for again.
    monotonic += 300000;
    EXPECT_TRUE(std::holds_alternative<AnswersLater>(net->hosts_request(call("app1", { { "host", "c.example" } }))));
    questions.back().done(false);

    // Nine more hosts and the approved ::1 make 10, the limit. The refused c.example does not take
    // up a place.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(store->approve_host({ "app1", "h" + std::to_string(i) + ".example", 443, "https", 1 }));
    }
    auto limit = error_of(net->hosts_request(call("app1", { { "host", "eleventh.example" } })));
    EXPECT_EQ(limit.code, ErrorCode::etoolarge);
    EXPECT_EQ(limit.message, "每个应用最多批准 10 个主机");
    // At the limit, a host that is already approved must still be answered, so the lookup for an
    // existing approval has to come before the limit check.
    EXPECT_TRUE(std::holds_alternative<Json>(net->hosts_request(call("app1", { { "host", "h3.example" } }))));
    auto text = audit_text();
    EXPECT_NE(text.find(R"("event":"net.host.approve")"), std::string::npos);
    EXPECT_NE(text.find(R"("event":"net.host.deny")"), std::string::npos);
}

// Follows a type request from refusal through dialog to reuse. "Archive" is accepted in any case
// and comes back as "archive", and the later request in lower case finds the stored approval.
TEST_F(NetCaps, TypeRequestStoresTheApproval)
{
    add_app("app1", "https://app.example");
    start();
    EXPECT_EQ(error_of(net->types_request(call("app1", { { "type", "exe" } }))).message,
        "type 只能是 archive / other / *（音频/视频/图片/PDF/文本默认可用）");
    EXPECT_TRUE(std::holds_alternative<AnswersLater>(net->types_request(call("app1", { { "type", "Archive" } }))));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "Nimbrel 下载类型确认");
    EXPECT_EQ(questions[0].body,
        "应用「测试应用」申请下载：\n\n    压缩包（zip / rar / 7z / tar / gz…）\n\n"
        "可执行文件、脚本、HTML/SVG 等活动内容始终被拒绝，即使批准了该类型。\n批准后可在 Nimbrel 面板中随时撤销。");
    // As with hosts, one open question blocks a further request from the app, whatever type it
    // names.
    EXPECT_EQ(error_of(net->types_request(call("app1", { { "type", "other" } }))).message, "已有待确认的类型申请");
    questions[0].done(true);
    EXPECT_EQ(*replies.back().answer, (Json { { "approved", true }, { "kind", "archive" } }));
    EXPECT_EQ(std::get<Json>(net->types_request(call("app1", { { "type", "archive" } }))),
        (Json { { "approved", true }, { "kind", "archive" }, { "reused", true } }));
}

TEST_F(NetCaps, DownloadRegistrationRules)
{
    auto server = web_server();
    add_app("app1", server.origin());
    add_app("app2", server.origin());
    start();
    auto url = server.url("/video");
    // Lays extra over a complete request. Unlike a helper that removes members, it keeps a null as
    // a value, so the maxBytes row reaches the parser as null and is refused as a wrong type.
    auto base = [&](Json extra) {
        Json args { { "url", url }, { "dir", "g-app1" }, { "rel", "v.mp4" } };
        for (auto const& [key, value] : extra.items()) {
            args[key] = value;
        }
        return args;
    };
    // The three directory rows fail for different reasons: "nope" is no grant, "g-app2" exists but
    // belongs to the other app, and "ro-app1" belongs to this app but does not allow writing. The
    // other rows fail on the arguments.
    std::vector<FetchRefusal> cases {
        { { { "dir", "g-app1" }, { "rel", "v.mp4" } }, ErrorCode::einval, "缺少参数: url" },
        { { { "url", url }, { "rel", "v.mp4" } }, ErrorCode::einval, "缺少参数: dir" },
        { base({ { "rel", "run.sh" } }), ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.sh" },
        { base({ { "headers", { { "Content-Type", "x" } } } }), ErrorCode::einval, "下载不支持 Content-Type 头" },
        { base({ { "overwrite", "always" } }), ErrorCode::einval, "overwrite 只能是 never / replace：always" },
        { base({ { "maxBytes", nullptr } }), ErrorCode::einval, "maxBytes 必须是非负整数" },
        { base({ { "maxBytes", 0 } }), ErrorCode::einval, "maxBytes 不能为 0" },
        { base({ { "timeoutMs", 59999 } }), ErrorCode::einval, "timeoutMs 须在 60000-21600000 之间" },
        { base({ { "expected", "x" } }), ErrorCode::einval, "expected 必须是对象" },
        { base({ { "expected", { { "size", -1 } } } }), ErrorCode::einval, "expected.size 非法" },
        { base({ { "expected", { { "sha256", "abc" } } } }), ErrorCode::einval,
            "expected.sha256 必须是 64 位十六进制" },
        { base({ { "dir", "nope" } }), ErrorCode::eperm, "未授权目录" },
        { base({ { "dir", "g-app2" } }), ErrorCode::eperm, "目录授权不属于该应用" },
        { base({ { "dir", "ro-app1" } }), ErrorCode::erofs, "目标目录是只读授权" },
    };
    for (auto const& c : cases) {
        auto error = error_of(net->download(call("app1", c.args)));
        EXPECT_EQ(error.code, c.code) << c.args.dump();
        EXPECT_EQ(error.message, c.message) << c.args.dump();
    }
    // An empty list shows that a refused call leaves no download record behind.
    auto listed = net->download_list(call("app1", Json::object()));
    EXPECT_EQ(std::get<Json>(listed), (Json { { "downloads", Json::array() } }));
}

TEST_F(NetCaps, DownloadCompletesWithEventsRecordAndAudit)
{
    auto server = web_server();
    add_app("app1", server.origin());
    start();
    auto expected = std::string(64, 'A');
    // The name has no extension, so ".mp4" is added to it, and the reply and the record must both
    // carry the final name. The thread count 0 is raised to 1.
    auto const& reply = answer_of(net->download(call(
        "app1", { { "url", server.url("/video") }, { "dir", "g-app1" }, { "rel", "media/clip" }, { "threads", 0 } })));
    ASSERT_TRUE(reply.answer) << reply.answer.error().message;
    auto const& value = *reply.answer;
    EXPECT_EQ(value["rel"], "media/clip.mp4");
    EXPECT_EQ(value["size"], 2 * mib);
    EXPECT_EQ(value["total_size"], 2 * mib);
    EXPECT_EQ(value["kind"], "video");
    EXPECT_EQ(value["threads"], 1);
    EXPECT_EQ(value["resumed"], false);
    EXPECT_EQ(value["dir"], "g-app1");
    EXPECT_TRUE(fs::exists(root.path() / "apps" / "app1" / "media" / "clip.mp4"));

    // At least a start and an end are certain. How many progress events lie between them depends
    // on timing, so only the first and last are checked.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["phase"], "start");
    EXPECT_EQ(events.back()["phase"], "done");
    EXPECT_EQ(events.back()["total"], 2 * mib);
    auto id = value["download_id"].get<std::string>();
    auto record = store->get_download(id);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->status, "done");
    EXPECT_EQ((*record)->rel_path, "media/clip.mp4");
    // The file has its final name now, so the record must no longer name a temporary one.
    EXPECT_FALSE((*record)->tmp_rel);
    EXPECT_EQ((*record)->sha256, value["sha256"].get<std::string>());
    auto status = std::get<Json>(net->download_status(call("app1", { { "download_id", id } })));
    EXPECT_EQ(status["state"], "done");
    EXPECT_EQ(status["received"], 2 * mib);
    auto text = audit_text();
    EXPECT_NE(text.find(R"("event":"dl.start")"), std::string::npos);
    EXPECT_NE(text.find(R"("event":"dl.done")"), std::string::npos);
    EXPECT_EQ(error_of(net->download_status(call("app1", { { "download_id", "x" } }))).message, "下载不存在");
}

// A finished download whose final record cannot be written still answers done (the file is in
// place); the shell's log and the audit say which record kept its old state.
TEST_F(NetCaps, FinalRecordThatCannotBeSavedIsReported)
{
    auto server = web_server();
    add_app("app1", server.origin());
    start();
    // The trigger refuses just the change to "done", so the record of the start is written as
    // usual and then keeps the status "running". Being temporary, it exists for this connection
    // only and has to be made on the store's own database.
    ASSERT_TRUE(store->database().exec("CREATE TEMP TRIGGER refuse_done BEFORE UPDATE OF status ON downloads "
                                       "WHEN NEW.status = 'done' BEGIN SELECT RAISE(ABORT, 'no room for it'); END"));
    auto const& reply = answer_of(
        net->download(call("app1", { { "url", server.url("/video") }, { "dir", "g-app1" }, { "rel", "c.mp4" } })));
    ASSERT_TRUE(reply.answer) << reply.answer.error().message;
    EXPECT_EQ(events.back()["phase"], "done");
    EXPECT_TRUE(fs::exists(root.path() / "apps" / "app1" / "c.mp4"));
    auto id = (*reply.answer)["download_id"].get<std::string>();
    auto record = store->get_download(id);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->status, "running");

    ASSERT_EQ(reports.size(), 1u);
    // The log shows the first 8 characters of the id, enough to find the record.
    auto const prefix = "下载记录保存失败（" + id.substr(0, 8) + "，done）: ";
    EXPECT_TRUE(reports[0].starts_with(prefix)) << reports[0];
    EXPECT_NE(reports[0].find("no room for it"), std::string::npos) << reports[0];
    auto text = audit_text();
    auto failed = text.find(R"("event":"dl.record_failed")");
    ASSERT_NE(failed, std::string::npos);
    // Cuts out the one audit line that holds the event. If it is the first line, rfind finds no
    // newline and returns npos, and adding 1 wraps that to 0, the start of the text.
    auto line = text.substr(text.rfind('\n', failed) + 1);
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find(R"("download_id":")" + id.substr(0, 8) + "\""), std::string::npos) << line;
    EXPECT_NE(line.find(R"("status":"done")"), std::string::npos) << line;
}

// A download that fails or is cancelled has no partial file left, and its record names none.
TEST_F(NetCaps, EndedDownloadsRecordNoPartialThatIsGone)
{
    auto server = web_server();
    add_app("app1", server.origin());
    start();
    struct Case {
        std::string name;
        Json args;
        bool cancel;
        std::string status;
    };
    // The three ways to end differ in how far they get: the 404 fails before there is a video, the
    // wrong expected size of 1 fails on a transfer of 2 MiB, and the slow one is cancelled while
    // it runs.
    for (auto const& c : std::vector<Case> { { "not_found", { { "url", server.url("/nothing") } }, false, "failed" },
             { "after_the_body", { { "url", server.url("/video") }, { "expected", { { "size", 1 } } } }, false,
                 "failed" },
             { "cancelled", { { "url", server.url("/video-slow") } }, true, "cancelled" } }) {
        SCOPED_TRACE(c.name);
        Json args = c.args;
        args["dir"] = "g-app1";
        args["rel"] = "media/" + c.name + ".mp4";
        // Cleared for each case, so that the first event is the start of this download and gives
        // its id.
        events.clear();
        auto outcome = net->download(call("app1", args));
        // The start event is recorded during the call itself, before anything is pumped, so the id
        // is known in time to cancel.
        ASSERT_FALSE(events.empty());
        auto id = events.front()["id"].get<std::string>();
        if (c.cancel) {
            // Waits for an event after the start, so the cancel meets a download that is already
            // under way.
            pump_until([&] { return events.size() >= 2; });
            net->download_cancel(call("app1", { { "download_id", id } }));
        }
        // The outcome is held back until here because answer_of pumps until the reply, and for the
        // cancelled case that would have left no moment to cancel.
        auto const& reply = answer_of(std::move(outcome));
        ASSERT_FALSE(reply.answer);
        auto record = store->get_download(id);
        ASSERT_TRUE(record && *record);
        EXPECT_EQ((*record)->status, c.status);
        EXPECT_FALSE((*record)->tmp_rel) << *(*record)->tmp_rel;
        EXPECT_FALSE(fs::exists(root.path() / "apps" / "app1" / "media" / (c.name + ".mp4")));
    }
}

TEST_F(NetCaps, BusyRulesCancelPauseAndResume)
{
    auto server = web_server();
    add_app("app1", server.origin());
    add_app("app2", server.origin());
    start();
    // Each of these downloads takes about 4 seconds on a single thread, so they are still running
    // while the busy rules are checked.
    auto slow = [&](std::string const& rel, Json extra = Json::object()) {
        Json args { { "url", server.url("/video-slow") }, { "dir", "g-app1" }, { "rel", rel }, { "threads", 1 } };
        for (auto const& [key, value] : extra.items()) {
            args[key] = value;
        }
        return args;
    };
    EXPECT_TRUE(std::holds_alternative<AnswersLater>(net->download(call("app1", slow("a.mp4")))));
    // A target in use is reported before the limit on parallel downloads could matter, since only
    // one download is running here.
    EXPECT_EQ(error_of(net->download(call("app1", slow("a.mp4")))).message, "同一目标已有进行中的下载");
    EXPECT_TRUE(std::holds_alternative<AnswersLater>(net->download(call("app1", slow("b.mp4")))));
    EXPECT_EQ(error_of(net->download(call("app1", slow("c.mp4")))).message, "每个应用最多 2 个并发下载");

    auto active = net->active_downloads();
    ASSERT_EQ(active.size(), 2u);
    // The order of the active downloads is not assumed; the ids are matched by file name.
    auto a = active[0].rel == "a.mp4" ? active[0].download_id : active[1].download_id;
    auto b = active[0].rel == "a.mp4" ? active[1].download_id : active[0].download_id;
    // Another app gets ok with cancelled false and no error, and the download goes on, as the
    // later cancel by its owner shows.
    EXPECT_EQ(std::get<Json>(net->download_cancel(call("app2", { { "download_id", a } }))),
        (Json { { "ok", true }, { "cancelled", false } }));

    // Let some bytes arrive, then cancel one and pause the other.
    pump_until([&] {
        auto views = net->active_downloads();
        // 256 KiB take about half a second at this rate. The paused download thus has something to
        // keep, which the check of resume_from below needs.
        return std::ranges::all_of(views, [](ActiveDownloadView const& v) { return v.received >= 256 * 1024; });
    });
    EXPECT_EQ(std::get<Json>(net->download_cancel(call("app1", { { "download_id", a } }))),
        (Json { { "ok", true }, { "cancelled", true } }));
    EXPECT_EQ(std::get<Json>(net->download_pause(call("app1", { { "download_id", b } }))),
        (Json { { "ok", true }, { "paused", true } }));
    // Cancel and pause take effect through the worker, so the records are read only after both
    // downloads have left the active list.
    pump_until([&] { return net->active_downloads().empty(); });

    auto cancelled = store->get_download(a);
    EXPECT_EQ((*cancelled)->status, "cancelled");
    auto paused = store->get_download(b);
    EXPECT_EQ((*paused)->status, "paused");
    EXPECT_GT((*paused)->resume_from, 0);
    auto phases = [&](std::string const& id) {
        std::vector<std::string> list;
        for (auto const& event : events) {
            // Progress events are left out because their number depends on timing. What remains is
            // exact: one start and one end for each download.
            if (event["id"] == id && event["phase"] != "progress") {
                list.push_back(event["phase"]);
            }
        }
        return list;
    };
    EXPECT_EQ(phases(a), (std::vector<std::string> { "start", "cancel" }));
    EXPECT_EQ(phases(b), (std::vector<std::string> { "start", "pause" }));
    auto list = std::get<Json>(net->download_list(call("app1", Json::object())));
    // The cancelled download is not listed; the paused one is, marked as resumable.
    ASSERT_EQ(list["downloads"].size(), 1u);
    EXPECT_EQ(list["downloads"][0]["state"], "paused");
    EXPECT_EQ(list["downloads"][0]["resumable"], true);

    // The resume takes the paused partial file over and finishes it.
    auto const& resumed = answer_of(net->download(call("app1", slow("b.mp4", { { "resume", true } }))));
    ASSERT_TRUE(resumed.answer) << resumed.answer.error().message;
    EXPECT_EQ((*resumed.answer)["resumed"], true);
    EXPECT_EQ((*resumed.answer)["size"], 2 * mib);
    // Builds the whole expected body from offset 0 and compares hashes. A gap or an overlap where
    // the resumed part joins the first one would change the hash.
    std::vector<char> body(2 * mib);
    test::patterned_body(mp4_header)(0, body);
    EXPECT_EQ((*resumed.answer)["sha256"], sha256_hex({ body.data(), body.size() }));
    auto files = std::vector<std::string>();
    for (auto const& entry : fs::directory_iterator(root.path() / "apps" / "app1")) {
        files.push_back(entry.path().filename().string());
    }
    // The exact list shows that neither the cancelled a.mp4 nor any partial file is left in the
    // folder.
    EXPECT_EQ(files, (std::vector<std::string> { "b.mp4" }));
}

}
}
