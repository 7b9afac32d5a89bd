// The HTTP client against a server on 127.0.0.1: what goes out, what comes back, how failures map,
// and that a pinned request talks only to the pinned addresses.

#include "net/http_client.h"
#include "net/test_http_server.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using test::TestHttpServer;
using test::TestRequest;
using test::TestResponse;

// The redirect has to come back as an ordinary result. The server's list proves that it was not
// followed: it holds /moved and /a, and a followed redirect would have put /elsewhere between
// them.
TEST(HttpClient, SendsUserAgentAndHeadersAndDoesNotFollowRedirects)
{
    TestHttpServer server([](TestRequest const& request) {
        TestResponse response;
        if (request.target == "/moved") {
            response.status = 302;
            response.headers = { { "Location", "/elsewhere" } };
            return response;
        }
        response.headers = { { "Content-Type", "text/plain" }, { "ETag", "\"v1\"" } };
        response.body = "hello";
        return response;
    });
    auto client = make_http_client(std::chrono::seconds(5));
    HttpRequest request;
    request.url = server.url("/moved");
    request.headers = { { "accept", "text/plain" } };
    auto moved = client.fetch(request, 1024);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->status, 302);
    // The server spelled this name Location, so the lookup must not depend on the case used on the
    // wire.
    EXPECT_EQ(moved->headers.find("location"), "/elsewhere");

    request.url = server.url("/a");
    auto plain = client.fetch(request, 1024);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->body, "hello");
    EXPECT_EQ(plain->headers.find("etag"), "\"v1\"");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("user-agent"), "Nimbrel/0.4.0");
    EXPECT_EQ(seen[0].header("accept"), "text/plain");
    EXPECT_EQ(seen[1].target, "/a");
}

TEST(HttpClient, PostsBodyAndCapsTheCollectedBody)
{
    TestHttpServer server([](TestRequest const& request) {
        TestResponse response;
        response.body = request.method + ":" + request.body;
        return response;
    });
    auto client = make_http_client(std::chrono::seconds(5));
    HttpRequest request;
    request.url = server.url("/p");
    request.method = "POST";
    request.body = "payload";
    auto posted = client.fetch(request, 1024);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, "POST:payload");
    EXPECT_FALSE(posted->body_truncated);

    // The collected body may run one byte past the cap: with a cap of 4, the 12 bytes of
    // "POST:payload" come back as "POST:", which is 5. A caller that needs a strict limit has to
    // look at body_truncated and not just at the size.
    auto capped = client.fetch(request, 4);
    ASSERT_TRUE(capped);
    EXPECT_TRUE(capped->body_truncated);
    EXPECT_EQ(capped->body, "POST:");
}

// The message prefix tells at which stage a transfer failed, while the data names the same reason,
// "network", for both. A test of one prefix therefore says nothing about the other stage.
TEST(HttpClient, MapsFailures)
{
    // A server that promises more than it sends: the failure comes during the body.
    TestHttpServer server([](TestRequest const&) {
        TestResponse response;
        response.body = "short";
        // Promises 100 bytes where the body has 5, so the exchange ends 95 bytes short, after the
        // status and headers were read.
        response.content_length = 100;
        return response;
    });
    auto client = make_http_client(std::chrono::seconds(5));
    HttpRequest request;
    request.url = server.url("/");
    auto cut = client.fetch(request, 1024);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, ErrorCode::eio);
    EXPECT_TRUE(cut.error().message.starts_with("读取响应失败：")) << cut.error().message;
    // The parentheses around the braced Json are needed: without them the preprocessor would split
    // it at its comma and pass the macro too many arguments.
    EXPECT_EQ(cut.error().data, (Json { { "reason", "network" } }));

    // Nothing listens on port 1.
    request.url = "http://127.0.0.1:1/";
    auto refused = client.fetch(request, 1024);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("网络请求失败：")) << refused.error().message;
    EXPECT_EQ(refused.error().data, (Json { { "reason", "network" } }));

    // The mapping is called directly for these kinds. Timeout and TLS failures have fixed
    // messages, so the detail text "x" must not show up in them.
    EXPECT_EQ(map_http_error({ HttpFailure::Kind::timeout, "x", false }).message, "网络超时");
    EXPECT_EQ(map_http_error({ HttpFailure::Kind::tls, "x", false }).message, "TLS 握手/证书失败");
    EXPECT_EQ(map_http_error({ HttpFailure::Kind::tls, "x", false }).data, (Json { { "reason", "tls" } }));
    EXPECT_EQ(http_status_error(404).message, "HTTP 404");
    EXPECT_EQ(http_status_error(404).data, (Json { { "reason", "status" } }));
}

TEST(HttpClient, TimeLimitEndsASlowExchange)
{
    TestHttpServer server([](TestRequest const&) {
        TestResponse response;
        response.body = std::string(4000, 'x');
        // 4000 bytes at 1000 a second need about 4 seconds, far over the client's 300 ms. The cap
        // of 10000 given to fetch is above the body size, so the cap cannot be what ends the
        // exchange.
        response.bytes_per_second = 1000;
        return response;
    });
    auto client = make_http_client(std::chrono::milliseconds(300));
    HttpRequest request;
    request.url = server.url("/");
    auto slow = client.fetch(request, 10000);
    ASSERT_FALSE(slow);
    // The head arrived, so it is a failure while reading the body.
    EXPECT_TRUE(slow.error().message.starts_with("读取响应失败：")) << slow.error().message;

    // run returns the raw outcome, and its kind still says timeout. The message from fetch above
    // says just that reading failed, so a caller that must tell a timeout apart at this stage
    // needs the kind.
    HttpHandlers handlers;
    auto outcome = client.run(request, handlers);
    ASSERT_TRUE(std::holds_alternative<HttpFailure>(outcome));
    EXPECT_EQ(std::get<HttpFailure>(outcome).kind, HttpFailure::Kind::timeout);
}

TEST(HttpClient, PinnedRequestConnectsToThePinnedAddressWithoutLookingTheNameUp)
{
    TestHttpServer server([](TestRequest const& request) {
        TestResponse response;
        response.body = "host=" + request.header("host");
        return response;
    });
    auto client = make_http_client(std::chrono::seconds(5));
    HttpRequest request;
    // The name does not exist anywhere: only the pin can make this work.
    request.url = "http://pinned.invalid:" + std::to_string(server.port()) + "/";
    request.pinned_addresses = { Ipv4Address { 0x7f000001 } };
    auto pinned = client.fetch(request, 1024);
    ASSERT_TRUE(pinned) << pinned.error().message;
    // The pin changes where the connection goes and not what is asked for: the Host header still
    // carries the URL's name and port.
    EXPECT_EQ(pinned->body, "host=pinned.invalid:" + std::to_string(server.port()));
}

TEST(HttpClient, PinnedRequestRefusesAnyOtherPeer)
{
    TestHttpServer server([](TestRequest const&) { return TestResponse {}; });
    std::vector<IpAddress> attempted;
    HttpClientOptions options;
    // Records the address and returns true, so the hook itself turns nothing away. The list it
    // fills is declared before the client and so outlives the hook that refers to it.
    options.before_connect = [&](IpAddress const& address) {
        attempted.push_back(address);
        return true;
    };
    HttpClient client(options);
    HttpRequest request;
    // The URL names 127.0.0.1 directly, but the check approved 127.0.0.2 only (where nothing
    // listens): the connection goes there and nowhere else.
    request.url = server.url("/");
    request.pinned_addresses = { Ipv4Address { 0x7f000002 } };
    auto refused = client.fetch(request, 1024);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().data, (Json { { "reason", "network" } }));
    EXPECT_EQ(attempted, (std::vector<IpAddress> { Ipv4Address { 0x7f000002 } }));
    // An empty list shows that the client did not fall back to the address in the URL once the
    // pinned one had failed.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, HandlersStopTheExchangeWithTheirError)
{
    TestHttpServer server([](TestRequest const&) {
        TestResponse response;
        response.body = std::string(1 << 20, 'a');
        return response;
    });
    auto client = make_http_client(std::chrono::seconds(5));
    HttpRequest request;
    request.url = server.url("/");
    HttpHandlers handlers;
    std::size_t received = 0;
    handlers.on_head = [](HttpHead const& head) -> std::optional<Error> {
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.headers.find("content-length"), std::to_string(1 << 20));
        return std::nullopt;
    };
    // The count includes the chunk just received, so the stop comes with the first chunk that
    // takes it past 100000, well before the 1048576 bytes of the body. The exact count depends on
    // the chunk sizes and is not checked.
    handlers.on_body = [&](std::span<char const> data) -> std::optional<Error> {
        received += data.size();
        if (received > 100000) {
            return Error::invalid("enough");
        }
        return std::nullopt;
    };
    auto outcome = client.run(request, handlers);
    // An error returned by a handler comes back unchanged as the Error alternative, while
    // transport trouble is an HttpFailure, as the time limit test shows.
    ASSERT_TRUE(std::holds_alternative<Error>(outcome));
    EXPECT_EQ(std::get<Error>(outcome).message, "enough");

    // Only on_head is replaced. The counting on_body stays in place, so received remaining 0 shows
    // that no body data was handed over after the head was refused.
    handlers.on_head = [](HttpHead const&) -> std::optional<Error> { return Error::invalid("no body"); };
    received = 0;
    outcome = client.run(request, handlers);
    ASSERT_TRUE(std::holds_alternative<Error>(outcome));
    EXPECT_EQ(std::get<Error>(outcome).message, "no body");
    EXPECT_EQ(received, 0u);
}

}
}
