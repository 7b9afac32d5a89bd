// The words a user reads for a failed exchange, for each cause and address.

#include "net/client_failure.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(ClientFailure, DescriptionsByCauseAndAddress)
{
    using enum ClientFailureCause;
    auto const v4 = [](char const* text) { return parse_ip_address(text); };
    struct Case {
        ClientFailure failure;
        std::string description;
    };
    std::vector<Case> const cases {
        { { other, "https://a.example/", std::nullopt, "Send failure: Broken pipe" }, "Send failure: Broken pipe" },
        { { timed_out, "https://a.example/x", v4("93.184.216.34"), "Operation timed out" },
            "超时：a.example:443 在限定时间内没有响应" },
        { { unreachable, "http://10.0.0.9:8080/", std::nullopt, "No route to host" },
            "无法连接到 10.0.0.9:8080，请检查地址与网络" },
        // A private network address behind a name, and one typed as such: both get the hint.
        { { tls_plain_port, "https://nas.lan:5000/app/?q=1", v4("192.168.1.20"), "wrong version number" },
            "TLS 握手失败：nas.lan:5000 不是 HTTPS 服务（可能只提供 HTTP）；本机或内网地址请改用 "
            "http://nas.lan:5000/app/?q=1" },
        { { tls, "https://[::1]:8443/", std::nullopt, "self-signed certificate" },
            "TLS 握手/证书失败（self-signed certificate）；本机或内网地址请改用 http://[::1]:8443/" },
        // A public server, or an attempt that already was plain http: no hint.
        { { tls, "https://a.example/", v4("93.184.216.34"), "certificate has expired" },
            "TLS 握手/证书失败（certificate has expired）" },
        { { tls_plain_port, "https://a.example:8080/", v4("93.184.216.34"), "wrong version number" },
            "TLS 握手失败：a.example:8080 不是 HTTPS 服务（可能只提供 HTTP）" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(describe_client_failure(c.failure), c.description) << c.failure.url;
    }
}

}
}
