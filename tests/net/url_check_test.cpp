/*
 * Checks which URLs the network policy lets through, using a resolver with fixed answers in place
 * of DNS. Most rows run through one parameterised test, which builds the same policy each time,
 * calls check_url and compares either the resulting href or the error's code, message and data.
 * The resolver also notes the questions it gets, so later tests can show that a URL was settled
 * without a lookup. The last tests look at make_net_policy itself: how it reads an origin and
 * which declared hosts it keeps.
 */
#include "net/url_check.h"

#include <gtest/gtest.h>

#include <map>

namespace nimbrel {
namespace {

// DNS answers for the test hosts; any other name is a resolver failure, so a row that should not
// be resolved at all fails loudly if it is.
class TableResolver final : public HostResolver {
public:
    std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view host, std::uint16_t port) const override
    {
        // Noted before the table is searched, so a name that fails to resolve still counts as
        // asked, and an empty list proves that no lookup was tried.
        asked.emplace_back(std::string(host), port);
        // The transparent std::less<> lets find take the string_view directly, without building a
        // std::string for the key.
        static std::map<std::string, std::vector<char const*>, std::less<>> const answers {
            { "api.example.com", { "93.184.216.34" } },
            { "x.cdn.example.net", { "93.184.216.35", "2606:2800:220:1::1" } },
            { "a.b.cdn.example.net", { "93.184.216.36" } },
            { "xn--bcher-kva.cdn.example.net", { "93.184.216.37" } },
            { "private.cdn.example.net", { "10.1.2.3" } },
            { "metadata.cdn.example.net", { "169.254.169.254" } },
            { "loop6.cdn.example.net", { "::1" } },
            { "mapped.cdn.example.net", { "::ffff:127.0.0.1" } },
            { "mixed.cdn.example.net", { "8.8.8.8", "2001:4860::8888", "192.168.1.1" } },
            { "reserved.cdn.example.net", { "240.0.0.1", "fec0::1", "::10.1.2.3" } },
            { "empty.cdn.example.net", {} },
        };
        auto found = answers.find(host);
        if (found == answers.end()) {
            return std::unexpected("Name or service not known");
        }
        std::vector<IpAddress> addresses;
        for (auto const* text : found->second) {
            // Dereferenced without a check, so an address added to the table must be one that
            // parse_ip_address accepts.
            addresses.push_back(*parse_ip_address(text));
        }
        // A host listed with no addresses comes back as a success with an empty vector, which
        // differs from the failure for an unknown name. The check reports the two with different
        // messages, as the empty and gone rows show.
        return addresses;
    }

    // Host and port of the lookups in call order. It is mutable because resolve is const, and it
    // keeps growing while a test uses the same resolver for several calls.
    mutable std::vector<std::pair<std::string, std::uint16_t>> asked;
};

NetPolicy test_policy()
{
    // The entries cover an exact name, a wildcard, a name that needs lower-casing and loses its
    // final dot, and an internal suffix. "*.local" gets past the pattern rule here, so refusing a
    // host under it is left to check_url.
    std::vector<std::string> declared {
        "api.example.com",
        "*.cdn.example.net",
        "Upper.Example.ORG.",
        "*.local",
        "**.dropped.example", // bad entries are left out without an error
        "two..dots.example",
    };
    // api.example.com is both declared and approved, which gives it two separate ways in: port 443
    // through the whitelist and port 8443 through the approval. Port 8444 matches neither and is
    // refused.
    return make_net_policy("https://app.example.com", declared,
        {
            { "http", "192.168.0.10", 80, 1 },
            { "https", "api.example.com", 8443, 2 },
            { "http", "plain.example.com", 8080, 3 },
            { "https", "::1", 9443, 4 },
        });
}

struct CheckCase {
    char const* url;
    Resolve resolve;
    char const* code; // nullptr when the URL is allowed
    // Read together with code: the expected href when code is nullptr, otherwise the full error
    // message.
    char const* message_or_href;
    char const* reason; // nullptr when the refusal names none
};

// Holds no state; the instantiations below group the rows by the part of the check they exercise.
// Their prefixes make suites such as Input/CheckUrl, so the plain tests named CheckUrl further
// down do not clash with this fixture.
class CheckUrl : public testing::TestWithParam<CheckCase> { };

TEST_P(CheckUrl, FollowsTheHostPolicy)
{
    auto const& c = GetParam();
    // A fresh resolver for each row, so no row sees the questions of another.
    TableResolver resolver;
    auto url = check_url(test_policy(), c.url, c.resolve, resolver);
    if (!c.code) {
        ASSERT_TRUE(url.has_value()) << url.error().message;
        EXPECT_EQ(url->href(), c.message_or_href);
        // Leaves here because the checks below read url.error(), which must not be touched when
        // the result holds a value.
        return;
    }
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(error_code_text(url.error().code), c.code);
    EXPECT_EQ(url.error().message, c.message_or_href);
    if (c.reason) {
        // Compares the whole data object, so an extra key beside the reason fails the row as well.
        EXPECT_EQ(url.error().data, (Json { { "reason", c.reason } }));
    } else {
        // In the tables below these are the EINVAL rows: text that is empty or does not parse
        // carries no data at all, rather than an empty reason.
        EXPECT_FALSE(url.error().data.has_value());
    }
}

constexpr char const* not_whitelisted = "主机不在白名单：";
// This message and the next share the code EPERM and the reason "ssrf". Only the text tells a
// refusal made on the host itself from one made on the addresses it resolved to, so the rows
// compare the full message.
constexpr char const* ssrf_static = "静态白名单不允许 IP / 本机地址";
constexpr char const* ssrf_resolved = "目标解析到内网或保留地址，已拒绝（SSRF）";
constexpr auto no = Resolve::no;
constexpr auto yes = Resolve::yes;

INSTANTIATE_TEST_SUITE_P(Input, CheckUrl,
    testing::Values(CheckCase { "", no, "EINVAL", "URL 不能为空", nullptr },
        CheckCase { " \t\n\u3000", no, "EINVAL", "URL 不能为空", nullptr },
        CheckCase { "not a url", no, "EINVAL", "URL 非法：无法按 URL 标准解析", nullptr },
        CheckCase { "https://exa mple.com/", no, "EINVAL", "URL 非法：无法按 URL 标准解析", nullptr },
        CheckCase { "  https://app.example.com/a  ", no, nullptr, "https://app.example.com/a", nullptr },
        CheckCase { "ftp://api.example.com/", no, "EPERM", "只允许 https（私有主机可 http）", "scheme" },
        CheckCase { "javascript:alert(1)", no, "EPERM", "只允许 https（私有主机可 http）", "scheme" },
        CheckCase { "file:///etc/passwd", no, "EPERM", "只允许 https（私有主机可 http）", "scheme" },
        CheckCase { "HTTPS://app.example.com/", no, nullptr, "https://app.example.com/", nullptr },
        CheckCase { "https://user@app.example.com/", no, "EPERM", "URL 不允许内嵌用户名/密码", "userinfo" },
        CheckCase { "https://user:@app.example.com/", no, "EPERM", "URL 不允许内嵌用户名/密码", "userinfo" },
        CheckCase { "https://:secret@api.example.com/", no, "EPERM", "URL 不允许内嵌用户名/密码", "userinfo" },
        CheckCase { "http://u:p@192.168.0.10/", no, "EPERM", "URL 不允许内嵌用户名/密码", "userinfo" },
        // An empty user information is dropped by the parser and is no user information.
        CheckCase { "https://:@app.example.com/", no, nullptr, "https://app.example.com/", nullptr }));

// A match needs scheme, host and port together, so changing any one of them for app.example.com is
// refused. Comparison uses the normalised form: [0:0::1] equals the approved ::1, and an explicit
// 443 on https is the default port. A final dot is ignored for matching but stays in the href. The
// own-origin name and plain.example.com are absent from the resolver's table, so a lookup would
// turn their allowed rows into EIO.
INSTANTIATE_TEST_SUITE_P(OwnOriginAndApproved, CheckUrl,
    testing::Values(
        CheckCase { "https://app.example.com/x?y#z", yes, nullptr, "https://app.example.com/x?y#z", nullptr },
        CheckCase { "https://APP.Example.COM./", yes, nullptr, "https://app.example.com./", nullptr },
        CheckCase { "https://app.example.com:443/", yes, nullptr, "https://app.example.com/", nullptr },
        CheckCase { "https://app.example.com:8443/", no, "EPERM", "主机不在白名单：app.example.com", "host" },
        CheckCase { "http://app.example.com/", no, "EPERM", "主机不在白名单：app.example.com", "host" },
        CheckCase { "https://sub.app.example.com/", no, "EPERM", "主机不在白名单：sub.app.example.com", "host" },
        // Approved hosts are trusted as they stand: private addresses and http included, no lookup.
        CheckCase { "http://192.168.0.10/", yes, nullptr, "http://192.168.0.10/", nullptr },
        CheckCase { "http://192.168.0.10:80/api", yes, nullptr, "http://192.168.0.10/api", nullptr },
        CheckCase { "http://192.168.0.10:8080/", no, "EPERM", "主机不在白名单：192.168.0.10", "host" },
        CheckCase { "https://192.168.0.10/", no, "EPERM", "主机不在白名单：192.168.0.10", "host" },
        CheckCase { "http://Plain.Example.com:8080/", yes, nullptr, "http://plain.example.com:8080/", nullptr },
        CheckCase { "https://plain.example.com:8080/", no, "EPERM", "主机不在白名单：plain.example.com", "host" },
        CheckCase { "https://[::1]:9443/", yes, nullptr, "https://[::1]:9443/", nullptr },
        CheckCase { "https://[0:0::1]:9443/", yes, nullptr, "https://[::1]:9443/", nullptr },
        CheckCase { "https://[::1]/", no, "EPERM", "主机不在白名单：::1", "host" },
        CheckCase { "https://api.example.com:8443/", yes, nullptr, "https://api.example.com:8443/", nullptr },
        CheckCase { "https://api.example.com:8444/", no, "EPERM", "主机不在白名单：api.example.com", "host" }));

// Declared hosts are open for https on port 443 only. A wildcard covers any depth below its
// domain, as a.b.cdn.example.net shows, but not the domain itself, and it matches at a dot, so
// xcdn.example.net stays out. bücher is turned into its xn-- form before it is resolved, the only
// form the table knows. printer.local matches "*.local" but is refused before the lookup: the
// table has no such name, so resolving it would have given EIO instead.
INSTANTIATE_TEST_SUITE_P(StaticWhitelist, CheckUrl,
    testing::Values(CheckCase { "https://api.example.com/v1", yes, nullptr, "https://api.example.com/v1", nullptr },
        CheckCase { "https://API.EXAMPLE.COM./v1", yes, nullptr, "https://api.example.com./v1", nullptr },
        CheckCase { "https://upper.example.org/", no, nullptr, "https://upper.example.org/", nullptr },
        CheckCase { "http://api.example.com/", no, "EPERM", "主机不在白名单：api.example.com", "host" },
        CheckCase { "https://api.example.com:80/", no, "EPERM", "主机不在白名单：api.example.com", "host" },
        CheckCase { "https://sub.api.example.com/", no, "EPERM", "主机不在白名单：sub.api.example.com", "host" },
        CheckCase { "https://x.cdn.example.net/", yes, nullptr, "https://x.cdn.example.net/", nullptr },
        CheckCase { "https://a.b.cdn.example.net/", yes, nullptr, "https://a.b.cdn.example.net/", nullptr },
        CheckCase {
            "https://bücher.cdn.example.net/", yes, nullptr, "https://xn--bcher-kva.cdn.example.net/", nullptr },
        CheckCase { "https://cdn.example.net/", no, "EPERM", "主机不在白名单：cdn.example.net", "host" },
        CheckCase { "https://xcdn.example.net/", no, "EPERM", "主机不在白名单：xcdn.example.net", "host" },
        CheckCase { "https://dropped.example/", no, "EPERM", "主机不在白名单：dropped.example", "host" },
        CheckCase { "https://a.dropped.example/", no, "EPERM", "主机不在白名单：a.dropped.example", "host" },
        CheckCase { "https://10.1.2.3/", no, "EPERM", "主机不在白名单：10.1.2.3", "host" },
        CheckCase { "https://printer.local/", yes, "EPERM", ssrf_static, "ssrf" }));

INSTANTIATE_TEST_SUITE_P(Resolution, CheckUrl,
    testing::Values(
        CheckCase { "https://private.cdn.example.net/", no, nullptr, "https://private.cdn.example.net/", nullptr },
        CheckCase { "https://private.cdn.example.net/", yes, "EPERM", ssrf_resolved, "ssrf" },
        CheckCase { "https://metadata.cdn.example.net/", yes, "EPERM", ssrf_resolved, "ssrf" },
        CheckCase { "https://loop6.cdn.example.net/", yes, "EPERM", ssrf_resolved, "ssrf" },
        CheckCase { "https://mapped.cdn.example.net/", yes, "EPERM", ssrf_resolved, "ssrf" },
        CheckCase { "https://mixed.cdn.example.net/", yes, "EPERM", ssrf_resolved, "ssrf" },
        CheckCase { "https://reserved.cdn.example.net/", yes, nullptr, "https://reserved.cdn.example.net/", nullptr },
        CheckCase { "https://gone.cdn.example.net/", no, nullptr, "https://gone.cdn.example.net/", nullptr },
        CheckCase { "https://gone.cdn.example.net/", yes, "EIO", "解析主机失败：Name or service not known", "resolve" },
        CheckCase { "https://empty.cdn.example.net/", yes, "EIO", "解析主机失败：没有地址", "resolve" }));

TEST(CheckUrl, LengthLimitCountsTheTrimmedText)
{
    std::string base = "https://api.example.com/";
    // The base is 24 characters, so 2024 letters bring the URL to exactly 2048. With four spaces
    // around it the input is 2052 long and must still pass; one more letter makes 2049 and must
    // not.
    std::string longest = base + std::string(2048 - base.size(), 'a');
    auto accepted = check_url(test_policy(), "  " + longest + "  ", Resolve::no);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;

    auto refused = check_url(test_policy(), longest + "a", Resolve::no);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::einval);
    EXPECT_EQ(refused.error().message, "URL 过长（>2048）");
}

TEST(CheckUrl, ResolvesTheNormalisedNameForPort443)
{
    TableResolver resolver;
    ASSERT_TRUE(check_url(test_policy(), "https://X.CDN.Example.NET./a", Resolve::yes, resolver).has_value());
    // Exactly one question for one URL. It is an ASSERT because the next lines index the first
    // entry.
    ASSERT_EQ(resolver.asked.size(), 1u);
    // The name is asked in lower case and without its final dot, although the href of an allowed
    // URL keeps that dot.
    EXPECT_EQ(resolver.asked[0].first, "x.cdn.example.net");
    EXPECT_EQ(resolver.asked[0].second, 443);
}

TEST(CheckUrl, KeepsTheCheckedAddressesForTheConnection)
{
    TableResolver resolver;
    auto checked = check_url_with_addresses(test_policy(), "https://x.cdn.example.net/", Resolve::yes, resolver);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    // Compared as vectors, so the addresses must also keep the order in which the resolver gave
    // them.
    std::vector<IpAddress> expected { *parse_ip_address("93.184.216.35"), *parse_ip_address("2606:2800:220:1::1") };
    EXPECT_EQ(checked->addresses, expected);

    // Two ways to get no addresses: a declared host checked with Resolve::no, and an approved host
    // with Resolve::yes, which skips the lookup. An empty list on success therefore means that
    // nothing was resolved; a lookup that finds no address is an error instead.
    for (auto resolve : { Resolve::no, Resolve::yes }) {
        auto unresolved = check_url_with_addresses(test_policy(),
            resolve == Resolve::no ? "https://x.cdn.example.net/" : "http://192.168.0.10/", resolve, resolver);
        ASSERT_TRUE(unresolved.has_value()) << unresolved.error().message;
        EXPECT_TRUE(unresolved->addresses.empty());
    }
}

TEST(CheckUrl, OwnOriginApprovedHostsAndPreChecksAreNeverResolved)
{
    TableResolver resolver;
    for (auto const* url : { "https://app.example.com/", "http://192.168.0.10/", "https://[::1]:9443/" }) {
        EXPECT_TRUE(check_url(test_policy(), url, Resolve::yes, resolver).has_value()) << url;
    }
    EXPECT_TRUE(check_url(test_policy(), "https://api.example.com/", Resolve::no, resolver).has_value());
    // One resolver serves all four calls, so this single check covers them together.
    EXPECT_TRUE(resolver.asked.empty());
}

TEST(CheckUrl, AddressOrInternalNameInTheWhitelistIsRefusedBeforeResolving)
{
    // The host-pattern rule keeps these out of a policy built from a manifest; the check holds on
    // its own for a policy put together any other way.
    NetPolicy policy;
    // The flag marks a wildcard, so home.arpa with true matches nas.home.arpa. The URLs below line
    // up with these entries one by one and pass the host match, which leaves the address or
    // internal name as the reason for the refusal.
    policy.static_whitelist
        = { { "10.1.2.3", false }, { "2001:db8::1", false }, { "svc.localhost", false }, { "home.arpa", true } };
    TableResolver resolver;
    for (auto const* url :
        { "https://10.1.2.3/", "https://[2001:db8::1]/", "https://svc.localhost/", "https://nas.home.arpa/" }) {
        auto refused = check_url(policy, url, Resolve::yes, resolver);
        ASSERT_FALSE(refused.has_value()) << url;
        EXPECT_EQ(refused.error().code, ErrorCode::eperm);
        EXPECT_EQ(refused.error().message, ssrf_static) << url;
        EXPECT_EQ(refused.error().data, (Json { { "reason", "ssrf" } }));
    }
    EXPECT_TRUE(resolver.asked.empty());
}

struct PolicyCase {
    char const* origin;
    char const* scheme;
    char const* host; // nullptr for none
    // An int rather than std::uint16_t, so that -1 lies outside the range of real ports.
    int port; // -1 for none
};

class MakeNetPolicy : public testing::TestWithParam<PolicyCase> { };

TEST_P(MakeNetPolicy, ReadsTheStoredOrigin)
{
    auto const& c = GetParam();
    auto policy = make_net_policy(c.origin, {}, {});
    EXPECT_EQ(policy.origin_scheme, c.scheme);
    // A std::string must not be built from a null pointer, so the missing host is turned into
    // nullopt first.
    EXPECT_EQ(policy.origin_host, c.host ? std::optional<std::string>(c.host) : std::nullopt);
    EXPECT_EQ(policy.origin_port,
        c.port >= 0 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(c.port)) : std::nullopt);
}

// A missing port is filled in from the scheme, 443 for https and 80 for http, and an IPv6 host
// loses its brackets. Text that is empty or no origin still yields https and 443 but no host.
INSTANTIATE_TEST_SUITE_P(Table, MakeNetPolicy,
    testing::Values(PolicyCase { "https://app.example.com", "https", "app.example.com", 443 },
        PolicyCase { "HTTP://App.Example.COM", "http", "app.example.com", 80 },
        PolicyCase { "https://app.example.com:8443", "https", "app.example.com", 8443 },
        PolicyCase { "http://[::1]:8080", "http", "::1", 8080 },
        PolicyCase { "http://127.0.0.1", "http", "127.0.0.1", 80 }, PolicyCase { "", "https", nullptr, 443 },
        PolicyCase { "not an origin", "https", nullptr, 443 }));

TEST(MakeNetPolicy, KeepsOnlyDeclaredHostsThatPassTheRule)
{
    std::vector<std::string> declared { "a.example", "*.B.example", "**.c.example", "d..example", "localhost",
        "1.2.3.4", " e.example. ", "*.f*.example" };
    auto policy = make_net_policy("https://app.example.com", declared, {});
    // Three of the eight entries remain, in declared order. The wildcard becomes a flag on the
    // lower-cased name, and " e.example. " loses its spaces and final dot. Internal names, plain
    // addresses, doubled dots and any star beyond a single leading "*." are dropped.
    std::vector<HostPattern> expected { { "a.example", false }, { "b.example", true }, { "e.example", false } };
    EXPECT_EQ(policy.static_whitelist, expected);
}

TEST(MakeNetPolicy, UnparsableOriginMatchesNothing)
{
    auto policy = make_net_policy("garbage", {}, {});
    // The URL has the fallback scheme and port of an unparsable origin, so it would count as the
    // own origin if the raw text had been kept as the host.
    auto refused = check_url(policy, "https://garbage/", Resolve::no);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "主机不在白名单：garbage");
}

}
}
