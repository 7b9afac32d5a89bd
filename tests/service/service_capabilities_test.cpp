/*
 * Drives the service capability handlers through install, start, fetch routing, stop and forget,
 * over a real store, audit log and service table in a temporary directory. The fixture keeps one
 * context built from its own members, so SetUp has to fill the store and the audit log before the
 * context. A start takes two steps: svc_start says that the answer comes later, the worker's
 * result lands in `started`, and finish_service_start turns that into the page's answer. The tests
 * compare answers and error texts exactly, then look in the store, the table and the audit files
 * for what the calls left behind.
 */
#include "db/schema.h"
#include "service/service_capabilities.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nimbrel {
namespace {

using testing_support::TempDir;
using namespace std::chrono_literals;

// The handlers over a real store and audit directory; workers run inline so each call's later
// reply is there when the handler returns.
class ServiceCapabilities : public testing::Test {
protected:
    // Declared first and so destroyed last: the store, the audit log and the service table, which
    // use paths below it, are gone before it is.
    TempDir root;
    std::string exe = (root / "svc.py").string();
    std::optional<Store> store;
    std::optional<AuditLog> audit;
    // The handlers work on this same table, so a test can ask it directly for a service they
    // started.
    ServiceTable services { ServiceTimings { .term_grace = 300ms } };
    std::optional<ServiceCapabilityContext> context;
    // Results the worker posted, each with the call it answers. start() empties the list again, so
    // that its check for exactly one entry holds on the next start too.
    std::vector<std::pair<CapabilityCall, Result<std::uint16_t>>> started;
    // Install and start share these values, because the approval covers arguments and health path:
    // a difference between the two would make the start be refused.
    Json spec_args
        = { { "id", "tiny" }, { "args", { "{port}", (root / "pids").string(), "ok" } }, { "health", "/health" } };

    void SetUp() override
    {
        // A private copy, since one test appends to the program and deletes it.
        std::filesystem::copy_file(std::string(NIMBREL_SOURCE_DIR) + "/tests/service/tiny_service.py", exe);
        auto opened = open_store(root / "shell.db");
        ASSERT_TRUE(opened);
        // The store exists once opening has succeeded, hence the optional. A failed ASSERT in
        // SetUp also skips the test body, so no test runs on an empty one.
        store.emplace(std::move(*opened));
        ASSERT_TRUE(migrate(store->database()));
        AppRecord app;
        app.app_id = "00000000000000a1";
        app.origin = "https://a.example";
        app.start_url = "https://a.example/";
        app.name = "A";
        ASSERT_TRUE(store->insert_app(app));
        audit.emplace(AuditLog::open(root.path(), [] { return std::int64_t { 1'765'000'000'000 }; }));
        // The job is called in place, so `started` is written on the test's own thread and needs
        // no lock. Both optionals are dereferenced here and must hold a value by now.
        context.emplace(ServiceCapabilityContext {
            .store = *store,
            .audit = *audit,
            .services = services,
            .run_on_worker = [](std::function<void()> job) { job(); },
            .post_start_result
            = [this](CapabilityCall call,
                  Result<std::uint16_t> result) { started.emplace_back(std::move(call), std::move(result)); },
            .now = [] { return std::int64_t { 1'765'000'000'000 }; },
        });
    }

    CapabilityCall call(Json args) { return { "00000000000000a1", "main", "r1", std::move(args) }; }

    // Does what follows a user's confirmation, without the dialog: parses the launch, hashes the
    // file as it is now and records both. Later changes to the program are measured against this
    // digest.
    void install()
    {
        auto launch = read_service_launch(spec_args);
        ASSERT_TRUE(launch);
        auto digest = executable_digest(exe);
        ASSERT_TRUE(digest);
        auto answer = record_service_install(*context, "00000000000000a1", *launch, exe, *digest);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, (Json { { "cancelled", false }, { "id", "tiny" }, { "exe", exe }, { "installed", true } }));
    }

    // The answer of svc.start after its worker reported back.
    Result<Json> start()
    {
        // A copy, because the install reads its launch from spec_args without an exe, while a
        // start must name one.
        Json args = spec_args;
        args["exe"] = exe;
        auto outcome = svc_start(*context, call(args));
        // A refusal can come straight from the handler or later through the posted result. Both
        // leave here as the same kind of error, so callers need not know which step refused.
        if (auto* error = std::get_if<Error>(&outcome)) {
            return *error;
        }
        EXPECT_TRUE(std::holds_alternative<AnswersLater>(outcome));
        EXPECT_EQ(started.size(), 1u);
        // Copied out of the list, since the clear below destroys the entry.
        auto [kept, result] = started.back();
        started.clear();
        return finish_service_start(*context, kept, result);
    }

    // Any outcome other than JSON is recorded as a failure and becomes a null value, so the
    // caller's comparison fails as well and nothing is dereferenced.
    Json answer(CapabilityOutcome const& outcome)
    {
        auto const* json = std::get_if<Json>(&outcome);
        EXPECT_NE(json, nullptr);
        return json ? *json : Json();
    }

    // Directory order is unspecified, so the joined text is good for finding an event but says
    // nothing about the order of events.
    std::string audit_text()
    {
        std::string all;
        for (auto const& file : std::filesystem::directory_iterator(root / "audit")) {
            std::ifstream in(file.path());
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }
};

// The ASSERT leaves just this helper, before error() is read from a success; the calling test
// carries on.
void expect_error(Result<Json> const& result, ErrorCode code, std::string const& message)
{
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
}

TEST_F(ServiceCapabilities, InstallStartFetchStopForget)
{
    // An unknown id is no error for a status call. A start without a stored approval gets the same
    // eperm as one whose approval no longer matches.
    EXPECT_EQ(answer(svc_status(*context, call({ { "id", "tiny" } }))),
        (Json { { "installed", false }, { "running", false } }));
    expect_error(start(), ErrorCode::eperm, "扩展启动参数未确认或已变化，请重新安装确认");

    install();
    auto running = start();
    ASSERT_TRUE(running) << running.error().message;
    EXPECT_EQ(*running, (Json { { "running", true }, { "baseUrl", "https://svc.localhost/tiny" } }));
    EXPECT_EQ(answer(svc_status(*context, call({ { "id", "tiny" } }))),
        (Json { { "installed", true }, { "running", true } }));

    // The page's svc.localhost address reaches the service; 127.0.0.1 at its port is the one local host.
    ASSERT_TRUE(store->approve_host({ "00000000000000a1", "127.0.0.1", 1, "http", 5 }));
    ASSERT_TRUE(store->approve_host({ "00000000000000a1", "127.0.0.1", 2, "https", 5 }));
    auto routed = route_service_fetch(*context, "00000000000000a1", "https://svc.localhost/tiny/api?x=1");
    // The outer result says that routing did not fail, the inner optional that the address
    // belonged to a service.
    ASSERT_TRUE(routed && *routed);
    auto port = services.lookup("00000000000000a1", "tiny");
    ASSERT_TRUE(port);
    EXPECT_EQ(**routed, "http://127.0.0.1:" + std::to_string(*port) + "/api?x=1");
    auto hosts = store->list_hosts("00000000000000a1");
    ASSERT_TRUE(hosts);
    ASSERT_EQ(hosts->size(), 1u);
    EXPECT_EQ(hosts->front().port, *port);
    EXPECT_EQ(hosts->front().scheme, "http");
    httplib::Client client("127.0.0.1", *port);
    auto reply = client.Get("/api?x=1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "200 /api?x=1");
    // An address on another host is a success with an empty optional, so the fetch can go on
    // unchanged.
    EXPECT_EQ(route_service_fetch(*context, "00000000000000a1", "https://example.com/tiny").value(), std::nullopt);

    EXPECT_EQ(
        answer(svc_stop(*context, call({ { "id", "tiny" } }))), (Json { { "running", false }, { "stopped", true } }));
    // Stopping again is not an error; `stopped` tells whether anything was running.
    EXPECT_EQ(
        answer(svc_stop(*context, call({ { "id", "tiny" } }))), (Json { { "running", false }, { "stopped", false } }));
    // The service is still installed here. Its address now gives an error, not the empty optional
    // of a foreign host.
    auto stopped = route_service_fetch(*context, "00000000000000a1", "https://svc.localhost/tiny/api");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, ErrorCode::enoent);
    EXPECT_EQ(stopped.error().message, "扩展未启动：请先调用 svc.start");

    EXPECT_EQ(answer(svc_forget(*context, call({ { "id", "tiny" } }))), (Json { { "forgotten", true } }));
    EXPECT_EQ(answer(svc_status(*context, call({ { "id", "tiny" } }))),
        (Json { { "installed", false }, { "running", false } }));
    // The program and its arguments are unchanged; what is missing is the approval that forget
    // removed.
    expect_error(start(), ErrorCode::eperm, "扩展启动参数未确认或已变化，请重新安装确认");

    auto log = audit_text();
    // The quotes are part of the search, so a name must appear as a whole JSON string.
    for (auto const* event : { "\"svc.install\"", "\"svc.start\"", "\"svc.stop\"", "\"svc.forget\"" }) {
        EXPECT_NE(log.find(event), std::string::npos) << event;
    }
}

TEST_F(ServiceCapabilities, AProgramReplacedAfterApprovalDoesNotStart)
{
    install();
    // Path, arguments and health path stay the same, so the refusal comes from the content alone.
    std::ofstream(exe, std::ios::app) << "# replaced by the app\n";
    expect_error(start(), ErrorCode::eperm, "扩展启动参数未确认或已变化，请重新安装确认");
    EXPECT_FALSE(services.lookup("00000000000000a1", "tiny"));
    EXPECT_NE(audit_text().find(R"("code":"EPERM")"), std::string::npos);

    // With no file left to hash, the answer names the missing program and not a changed approval.
    std::filesystem::remove(exe);
    expect_error(start(), ErrorCode::enoent, "扩展 exe 不存在，请重新安装");
}

TEST_F(ServiceCapabilities, ArgumentErrorsComeFirst)
{
    // Nothing is installed or running, yet the answer is about the malformed id: arguments are
    // checked before any lookup.
    auto outcome = svc_stop(*context, call({ { "id", "Bad" } }));
    ASSERT_TRUE(std::holds_alternative<Error>(outcome));
    EXPECT_EQ(std::get<Error>(outcome).message, "id 须为 1-32 位小写字母/数字/-/_，且以字母开头");
    auto status = svc_status(*context, call(Json::object()));
    ASSERT_TRUE(std::holds_alternative<Error>(status));
    EXPECT_EQ(std::get<Error>(status).message, "缺少参数: id");
}

}
}
