// Fuzz target of the URL parser: any bytes parse or fail without a fault, a serialisation parses
// back to itself, and the same holds against a fixed base URL.

#include "url/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void expect_same(nimbrel::Url const& url, std::optional<nimbrel::Url> const& again)
{
    if (!again || again->href() != url.href()) {
        std::fprintf(
            stderr, "round trip broken: %s -> %s\n", url.href().c_str(), again ? again->href().c_str() : "(failure)");
        std::abort();
    }
}

void check_round_trip(nimbrel::Url const& url, nimbrel::Url const& base)
{
    expect_same(url, nimbrel::Url::parse(url.href()));
    // A serialisation is absolute: a base URL changes nothing.
    expect_same(url, nimbrel::Url::parse(url.href(), &base));
    // Every getter slices the serialisation; touching them all checks the offsets.
    std::size_t total = url.protocol().size() + url.username().size() + url.password().size() + url.host().size()
        + url.hostname().size() + url.port_text().size() + url.pathname().size() + url.search().size()
        + url.hash().size() + url.origin().size();
    if (total > 8 * url.href().size() + 64) {
        std::abort();
    }
    (void)nimbrel::url_origin(url);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    static auto const base = nimbrel::Url::parse("https://user:pw@example.com:8080/a/b/c?q=1#frag");
    static auto const file_base = nimbrel::Url::parse("file:///C:/dir/file.txt");
    if (auto url = nimbrel::Url::parse(input)) {
        check_round_trip(*url, *file_base);
    }
    if (auto url = nimbrel::Url::parse(input, &*base)) {
        check_round_trip(*url, *file_base);
    }
    if (auto url = nimbrel::Url::parse(input, &*file_base)) {
        check_round_trip(*url, *base);
    }
    return 0;
}
