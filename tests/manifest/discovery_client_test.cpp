// Discovery over the shell's own HTTP client against the test app served on 127.0.0.1.

#include "manifest/discovery.h"
#include "manifest/discovery_client.h"
#include "manifest/served_app.h"
#include "net/http_client.h"
#include "net/test_http_server.h"
#include "support/loopback_server.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

namespace nimbrel {
namespace {

// Runs discovery with real requests to one server shared by the suite. gtest builds a fresh
// fixture for each test, so each gets its own client.
class DiscoveryOverTheClient : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = std::make_unique<testing_support::LoopbackServer>();
        testing_support::add_routes(s_server->routes());
        s_server->start();
    }
    static void TearDownTestSuite() { s_server.reset(); }

    std::string base() const { return s_server->origin(); }

    std::expected<InstallPreview, std::string> discover(std::string const& path)
    {
        // The version is passed in as a fixed value, so results do not move with the shell's own
        // version.
        return discover_manifest(base() + path, discovery_http_get(client), "0.4.0");
    }

    HttpClient client = make_http_client(discovery_time_limit);
    static inline std::unique_ptr<testing_support::LoopbackServer> s_server;
};

TEST_F(DiscoveryOverTheClient, FindsManifestAndIcon)
{
    auto preview = discover("/app/");
    ASSERT_TRUE(preview.has_value()) << preview.error();
    EXPECT_EQ(preview->manifest_url, base() + "/app/manifest.json");
    EXPECT_EQ(preview->manifest_hash, sha256_hex(testing_support::app_manifest));
    EXPECT_EQ(preview->icon_bytes, "WEBPDATA");
    EXPECT_EQ(preview->icon_ext, "webp");

    // The redirected page's link counts from the address asked for, not from where the redirect
    // led.
    auto redirected = discover("/r/start");
    ASSERT_TRUE(redirected.has_value()) << redirected.error();
    EXPECT_EQ(redirected->manifest_url, base() + "/r/manifest.json");
}

TEST_F(DiscoveryOverTheClient, IconsThatFailOrAreHugeAreLeftOut)
{
    // An icon is optional: its address stays in the preview while bytes and extension are absent
    // together, and discovery still succeeds.
    for (auto const* path : { "/hugeicon.json", "/brokenicon.json" }) {
        auto preview = discover(path);
        ASSERT_TRUE(preview.has_value()) << preview.error();
        EXPECT_TRUE(preview->icon_url.has_value()) << path;
        EXPECT_FALSE(preview->icon_bytes.has_value()) << path;
        EXPECT_FALSE(preview->icon_ext.has_value()) << path;
    }
}

TEST_F(DiscoveryOverTheClient, FailuresGiveTheMessage)
{
    struct Case {
        char const* path;
        char const* message;
    } cases[] = {
        { "/gone", "请求失败: HTTP 404" },
        { "/big", "读取响应失败: 响应超过 4194304 字节" },
        { "/loop", "请求失败: 重定向超过 10 次" },
        { "/dup/", "manifest 不是合法 JSON: duplicate key \"permissions\"" },
    };
    // The prefix tells the stage: one for a failed request, another for a body that could not be
    // read, a third for a bad manifest.
    for (auto const& c : cases) {
        auto preview = discover(c.path);
        ASSERT_FALSE(preview.has_value()) << c.path;
        EXPECT_EQ(preview.error(), c.message);
    }
}

TEST_F(DiscoveryOverTheClient, ClientFailuresSayWhatToDo)
{
    std::string const port = std::to_string(s_server->port());
    // A label over 63 characters: the resolver turns it down without asking any server.
    std::string const unresolvable = std::string(64, 'a') + ".invalid";
    struct Case {
        std::string url;
        std::string message;
    };
    // Each entry fails at another step: the TLS handshake with a plain HTTP server, the connection
    // to port 1, and the name lookup. The first message also offers the same address with http,
    // keeping port and path.
    std::vector<Case> const cases {
        // "127.0.0.1:PORT" typed into the panel becomes https; the server speaks plain HTTP.
        { "https://127.0.0.1:" + port + "/app/",
            "请求失败: TLS 握手失败：127.0.0.1:" + port
                + " 不是 HTTPS 服务（可能只提供 HTTP）；本机或内网地址请改用 http://127.0.0.1:" + port + "/app/" },
        { "http://127.0.0.1:1/app/", "请求失败: 连接被拒绝：127.0.0.1:1 上没有服务在监听" },
        { "https://" + unresolvable + "/",
            "请求失败: 无法解析主机名「" + unresolvable + "」，请检查地址是否拼写正确、网络是否可用" },
    };
    for (auto const& c : cases) {
        auto preview = discover_manifest(c.url, discovery_http_get(client), "0.4.0");
        ASSERT_FALSE(preview.has_value()) << c.url;
        EXPECT_EQ(preview.error(), c.message);
    }
}

// Discovery reaches the web the way the user's other programs do, through the proxy the
// environment names; the app-facing client never does.
TEST_F(DiscoveryOverTheClient, GoesThroughTheEnvironmentsProxy)
{
    // The reply repeats the request target. A proxy is sent the full address where an ordinary
    // server gets just the path, so the body shows how the request travelled.
    test::TestHttpServer proxy([](test::TestRequest const& request) {
        test::TestResponse response;
        response.headers = { { "Content-Type", "text/plain" } };
        response.body = "via proxy: " + request.target;
        return response;
    });
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    // Holds the variables as they were; no value means unset, which differs from empty when
    // restoring. The text is copied because the pointer from getenv may not survive later changes
    // to the environment.
    std::vector<Saved> saved;
    for (auto const* name :
        { "http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy", "NO_PROXY", "ALL_PROXY", "all_proxy" }) {
        char const* value = std::getenv(name);
        saved.push_back({ name, value ? std::optional<std::string>(value) : std::nullopt });
        ::unsetenv(name);
    }
    ::setenv("http_proxy", proxy.origin().c_str(), 1);

    // Built after http_proxy is set and the exemptions in no_proxy are cleared. manifest.test is a
    // reserved name without a server, so the answer has to come from the proxy.
    HttpClient const discovery_client = make_discovery_http_client();
    auto response
        = discovery_http_get(discovery_client)({ "http://manifest.test/page", std::chrono::seconds(20), 1000 });
    // The app-facing client goes straight to the address.
    auto direct = make_http_client(std::chrono::seconds(20)).fetch(HttpRequest { .url = base() + "/app/" }, 1 << 20);

    // Restored before the ASSERT lines below, since a failed one leaves the test at once and later
    // tests in this process would inherit the changed variables.
    for (auto const& variable : saved) {
        if (variable.value) {
            ::setenv(variable.name.c_str(), variable.value->c_str(), 1);
        } else {
            ::unsetenv(variable.name.c_str());
        }
    }
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "via proxy: http://manifest.test/page");
    ASSERT_TRUE(direct.has_value()) << direct.error().message;
    EXPECT_EQ(direct->status, 200);
    // One request at the proxy means the direct fetch did not pass through it.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://manifest.test/page");
}

}
}
