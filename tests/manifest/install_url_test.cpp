/*
 * Checks normalize_install_url against a table of typed addresses. Each row runs the one test
 * body, which compares the whole URL when the row has one and the whole error message when it
 * doesn't. The result holds either a value or an error, so the body settles which it is before
 * reading either.
 */
#include "manifest/install_url.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// A row fills either url or message and leaves the other nullptr. The message is read only when
// url is null.
struct InstallUrlCase {
    char const* typed;
    char const* url; // nullptr when refused
    char const* message;
};

class NormalizeInstallUrl : public testing::TestWithParam<InstallUrlCase> { };

TEST_P(NormalizeInstallUrl, GivesAnAbsoluteWebUrl)
{
    auto const& c = GetParam();
    auto url = normalize_install_url(c.typed);
    if (c.url) {
        // ASSERT rather than EXPECT, because the next line dereferences url. The streamed error()
        // is evaluated only when the assertion fails, so it is never read from a result that holds
        // a value.
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(*url, c.url);
    } else {
        ASSERT_FALSE(url.has_value()) << *url;
        EXPECT_EQ(url.error(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NormalizeInstallUrl,
    testing::Values(InstallUrlCase { "", nullptr, "请输入应用 URL" },
        InstallUrlCase { " \t\u3000\n", nullptr, "请输入应用 URL" },
        InstallUrlCase { "app.example.com/pwa/", "https://app.example.com/pwa/", nullptr },
        InstallUrlCase { "  App.Example.com  ", "https://app.example.com/", nullptr },
        InstallUrlCase { "localhost:8080/x", "https://localhost:8080/x", nullptr },
        InstallUrlCase { "https://app.example.com", "https://app.example.com/", nullptr },
        InstallUrlCase { "http://app.example.com:80/a?b#c", "http://app.example.com/a?b#c", nullptr },
        InstallUrlCase { "HTTPS://bücher.example/", "https://xn--bcher-kva.example/", nullptr },
        InstallUrlCase { "ftp://files.example.com/", nullptr, "仅支持 http/https URL" },
        InstallUrlCase { "file:///home/user/app.html", nullptr, "仅支持 http/https URL" },
        InstallUrlCase { "wss://app.example.com/", nullptr, "仅支持 http/https URL" },
        InstallUrlCase { "[::1", nullptr, "URL 非法: 无法按 URL 标准解析" },
        InstallUrlCase { "exa mple.com", nullptr, "URL 非法: 无法按 URL 标准解析" },
        InstallUrlCase { "https://", nullptr, "URL 非法: 无法按 URL 标准解析" },
        InstallUrlCase { "https://app.example.com:99999/", nullptr, "URL 非法: 无法按 URL 标准解析" },
        // A broken "://" is not taken for a host named "http".
        InstallUrlCase { "http//127.0.0.1:8731/", nullptr, "URL 非法: 协议后应为「://」，例如 http://127.0.0.1:8731/" },
        InstallUrlCase {
            "HTTPS:/app.example.com", nullptr, "URL 非法: 协议后应为「://」，例如 https://app.example.com" },
        InstallUrlCase { "http:app.example.com", nullptr, "URL 非法: 协议后应为「://」，例如 http://app.example.com" },
        InstallUrlCase { "httpbin.example/get", "https://httpbin.example/get", nullptr },
        InstallUrlCase { "https.example.com", "https://https.example.com/", nullptr }));

}
}
