/*
 * Checks how an app's host request becomes a host, port and scheme, and how the approval dialog
 * words it. Table rows feed JSON to parse_host_request and compare either the whole HostRequest or
 * the exact refusal. The dialog rows start from a ready HostRequest, so the wording is tested
 * apart from the parsing. The last test passes the parser's result through make_net_policy to
 * check_url, because an approval is of use only if both sides spell the host the same way.
 */
#include "net/host_request.h"
#include "net/url_check.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// A non-null host marks an accepted row, whose message stays nullptr. A null host marks a refusal,
// and then the port 0 and the null scheme are fillers that the test does not read.
struct RequestCase {
    char const* args; // JSON
    char const* host; // nullptr when refused
    int port;
    char const* scheme;
    char const* message; // when refused
};

class ParseHostRequest : public testing::TestWithParam<RequestCase> { };

TEST_P(ParseHostRequest, ReadsHostSchemeAndPort)
{
    auto const& c = GetParam();
    auto request = parse_host_request(Json::parse(c.args));
    // The row picks the branch, not the parser's result, so a row that flips between accepted and
    // refused fails here instead of being checked by the other branch.
    if (c.host) {
        // The text after << is evaluated only when the assertion fails, so error() is read only on
        // a request that has no value. The refusal branch does the same the other way round with
        // request->host.
        ASSERT_TRUE(request.has_value()) << request.error().message;
        EXPECT_EQ(*request, (HostRequest { c.host, static_cast<std::uint16_t>(c.port), c.scheme }));
    } else {
        ASSERT_FALSE(request.has_value()) << request->host;
        EXPECT_EQ(request.error().code, ErrorCode::einval);
        EXPECT_EQ(request.error().message, c.message);
        EXPECT_FALSE(request.error().data.has_value());
    }
}

constexpr char const* bad_chars = "主机名不能包含 / * 空格 @ ? #";

// Optional members of the wrong kind count as absent, while a readable but unacceptable value is
// refused. So port -1, "8080" and 8080.5 all give 443, but 0 and 65536 are refused; scheme 7 gives
// https, but "ftp" is refused. Without a port the scheme decides: 80 for http, 443 for https. An
// array in place of the object reads as a missing host.
INSTANTIATE_TEST_SUITE_P(Table, ParseHostRequest,
    testing::Values(RequestCase { R"({"host":"api.example.com"})", "api.example.com", 443, "https", nullptr },
        RequestCase { R"({"host":" API.Example.com. "})", "api.example.com", 443, "https", nullptr },
        RequestCase { R"({"host":"a.example","scheme":"HTTP"})", "a.example", 80, "http", nullptr },
        RequestCase { R"({"host":"a.example","scheme":"http","port":8080})", "a.example", 8080, "http", nullptr },
        RequestCase { R"({"host":"a.example","scheme":7})", "a.example", 443, "https", nullptr },
        RequestCase { R"({"host":"a.example","port":-1})", "a.example", 443, "https", nullptr },
        RequestCase { R"({"host":"a.example","port":"8080"})", "a.example", 443, "https", nullptr },
        RequestCase { R"({"host":"a.example","port":8080.5})", "a.example", 443, "https", nullptr },
        RequestCase { R"({"host":"a.example","port":65535})", "a.example", 65535, "https", nullptr },
        // Addresses and internal names are the point of run-time approval.
        RequestCase { R"({"host":"192.168.0.10","scheme":"http"})", "192.168.0.10", 80, "http", nullptr },
        RequestCase { R"({"host":"localhost"})", "localhost", 443, "https", nullptr },
        RequestCase { R"({"host":"printer.local"})", "printer.local", 443, "https", nullptr },
        RequestCase { R"({"host":"::1"})", "::1", 443, "https", nullptr },
        RequestCase { R"({"host":"[::1]"})", "::1", 443, "https", nullptr },
        RequestCase { R"({"host":"FE80:0::1"})", "fe80::1", 443, "https", nullptr },
        RequestCase { R"({"host":"bücher.example"})", "xn--bcher-kva.example", 443, "https", nullptr },
        RequestCase { R"({})", nullptr, 0, nullptr, "缺少参数: host" },
        RequestCase { R"({"host":7})", nullptr, 0, nullptr, "缺少参数: host" },
        RequestCase { R"({"host":null})", nullptr, 0, nullptr, "缺少参数: host" },
        RequestCase { R"([])", nullptr, 0, nullptr, "缺少参数: host" },
        RequestCase { R"({"host":"  "})", nullptr, 0, nullptr, "主机名长度非法" },
        RequestCase { R"({"host":"a/b"})", nullptr, 0, nullptr, bad_chars },
        RequestCase { R"({"host":"*.example.com"})", nullptr, 0, nullptr, bad_chars },
        RequestCase { R"({"host":"a b"})", nullptr, 0, nullptr, bad_chars },
        RequestCase { R"({"host":"user@a.example"})", nullptr, 0, nullptr, bad_chars },
        RequestCase { R"({"host":"a.example?x"})", nullptr, 0, nullptr, bad_chars },
        RequestCase { R"({"host":"a.example#x"})", nullptr, 0, nullptr, bad_chars },
        // A port written into the host is taken for an IPv6 address and fails as one.
        RequestCase { R"({"host":"a.example:8080"})", nullptr, 0, nullptr,
            "主机名非法（[a.example:8080]）：无法按 URL 标准解析" },
        RequestCase { R"({"host":"[::1"})", nullptr, 0, nullptr, "主机名非法（[::1）：无法按 URL 标准解析" },
        RequestCase { R"({"host":"a.example","scheme":"ftp"})", nullptr, 0, nullptr, "scheme 只能是 https / http" },
        RequestCase { R"({"host":"a.example","port":0})", nullptr, 0, nullptr, "port 非法" },
        RequestCase { R"({"host":"a.example","port":65536})", nullptr, 0, nullptr, "port 非法" }));

TEST(ParseHostRequest, HostLengthIsCountedInBytesAfterTrimming)
{
    std::string longest(253, 'a');
    // Dots at 63, 127 and 191 make labels of 63, 63, 63 and 61 bytes: 250 letters and 3 dots are
    // 253. No label is over the 63 bytes DNS allows, so only the total length is under test.
    for (std::size_t i = 63; i < longest.size(); i += 64) {
        longest[i] = '.';
    }
    auto accepted = parse_host_request(Json { { "host", " " + longest + " " } });
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    // One more byte makes 254 in total while the last label grows just to 62, so the refusal comes
    // from the total.
    auto refused = parse_host_request(Json { { "host", longest + "a" } });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "主机名长度非法");
}

struct DialogCase {
    HostRequest request;
    char const* text;
};

class HostApprovalText : public testing::TestWithParam<DialogCase> { };

TEST_P(HostApprovalText, WarnsAboutPlainTextAndAddresses)
{
    EXPECT_EQ(host_approval_text("记账本", GetParam().request), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, HostApprovalText,
    testing::Values(DialogCase { { "api.example.com", 443, "https" },
                        "应用「记账本」请求访问网络主机：\n\n    https://api.example.com:443\n\n"
                        "仅当你信任该地址时才允许。批准后可在 Nimbrel 面板中随时撤销。" },
        DialogCase { { "nas.example.com", 8080, "http" },
            "应用「记账本」请求访问网络主机：\n\n    http://nas.example.com:8080\n\n"
            "⚠ 该连接为明文传输（http），内容可能被链路上的第三方看到。\n\n"
            "仅当你信任该地址时才允许。批准后可在 Nimbrel 面板中随时撤销。" },
        DialogCase { { "::1", 443, "https" },
            "应用「记账本」请求访问网络主机：\n\n    https://[::1]:443\n\n"
            "⚠ 这是一个 IP 直连地址（不是域名）。\n\n"
            "仅当你信任该地址时才允许。批准后可在 Nimbrel 面板中随时撤销。" },
        DialogCase { { "192.168.0.10", 80, "http" },
            "应用「记账本」请求访问网络主机：\n\n    http://192.168.0.10:80\n\n"
            "⚠ 该连接为明文传输（http），内容可能被链路上的第三方看到。\n\n"
            "⚠ 这是一个 IP 直连地址（不是域名）。\n\n"
            "仅当你信任该地址时才允许。批准后可在 Nimbrel 面板中随时撤销。" }));

TEST(HostRequest, ApprovedHostIsWhatTheUrlCheckCompares)
{
    // The approved row must hold the host in the form the URL check normalises a URL's host to,
    // or the approval would never match (brackets around IPv6 included).
    for (auto const* args : { R"({"host":"::1","port":9443})", R"({"host":"[0::1]","port":9443})" }) {
        auto request = parse_host_request(Json::parse(args));
        ASSERT_TRUE(request.has_value()) << request.error().message;
        // The policy's own origin is another host and its second argument is empty, so the URL can
        // pass only through the approval built from the parsed fields.
        auto policy
            = make_net_policy("https://app.example.com", {}, { { request->scheme, request->host, request->port, 1 } });
        auto url = check_url(policy, "https://[::1]:9443/x", Resolve::yes);
        EXPECT_TRUE(url.has_value()) << args << ": " << url.error().message;
    }
}

}
}
