/*
 * Checks manifest discovery from its smallest rules up to the whole path, mostly as tables of
 * input and expected answer. The pure functions come first: parsing the document, comparing
 * versions, picking an icon. preview_from_manifest joins them into a preview or a single message,
 * and discover_manifest adds the page, its link, redirects and the icon download. ScriptedHttp
 * takes the place of the network there, answering from a map and recording what was asked. The end
 * covers the preview's JSON form and the comparison of a stored app with a new preview.
 */
#include "manifest/discovery.h"
#include "manifest/update_check.h"
#include "url/url.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <map>

namespace nimbrel {
namespace {

// The version the shell claims in these tests; refusals below quote it, so changing it changes the
// expected messages.
constexpr std::string_view shell_version = "0.4.0";

// ---- manifest document -------------------------------------------------------------------

struct DocumentCase {
    char const* text;
    char const* error; // nullptr: valid
};

class ParseManifestDocument : public testing::TestWithParam<DocumentCase> { };

// The error is compared to the letter, because preview_from_manifest puts its own prefix before
// the same text.
TEST_P(ParseManifestDocument, ChecksTypesAndRepeats)
{
    auto const& c = GetParam();
    auto document = parse_manifest_document(c.text);
    if (c.error) {
        // ASSERT ends the test here: error() may be read just when there is no value.
        ASSERT_FALSE(document.has_value());
        EXPECT_EQ(document.error(), c.error);
    } else {
        // The streamed part is evaluated only when the check fails, so error() is not touched on a
        // good document.
        EXPECT_TRUE(document.has_value()) << document.error();
    }
}

// Repeated keys are refused in nested objects too, even inside an unknown member such as x. null
// is accepted for icons and nimbrel but not for a string member, which has to be left out instead.
// Messages name the full path, so {"icons":[{"type":1}]} reports icons[].type.
INSTANTIATE_TEST_SUITE_P(Table, ParseManifestDocument,
    testing::Values(DocumentCase { "{}", nullptr },
        DocumentCase { R"({"name":"a","icons":null,"nimbrel":null,"other":[1,{"x":2}]})", nullptr },
        DocumentCase { R"({"icons":[{}],"nimbrel":{"net":{}}})", nullptr },
        DocumentCase { R"({"name":"a","name":"b"})", "duplicate key \"name\"" },
        DocumentCase { R"({"nimbrel":{"net":{"hosts":[],"hosts":[]}}})", "duplicate key \"hosts\"" },
        DocumentCase { R"({"x":{"y":1,"y":2}})", "duplicate key \"y\"" }, DocumentCase { "[]", "顶层必须是对象" },
        DocumentCase { "\"text\"", "顶层必须是对象" }, DocumentCase { R"({"name":1})", "成员 name 必须是字符串" },
        DocumentCase { R"({"short_name":null})", "成员 short_name 必须是字符串" },
        DocumentCase { R"({"id":true})", "成员 id 必须是字符串" },
        DocumentCase { R"({"start_url":[]})", "成员 start_url 必须是字符串" },
        DocumentCase { R"({"icons":{}})", "成员 icons 必须是数组" },
        DocumentCase { R"({"icons":["a.png"]})", "成员 icons 的元素 必须是对象" },
        DocumentCase { R"({"icons":[{"src":null}]})", "成员 icons[].src 必须是字符串" },
        DocumentCase { R"({"icons":[{"src":"a","sizes":192}]})", "成员 icons[].sizes 必须是字符串" },
        DocumentCase { R"({"icons":[{"type":1}]})", "成员 icons[].type 必须是字符串" },
        DocumentCase { R"({"nimbrel":[]})", "成员 nimbrel 必须是对象" },
        DocumentCase { R"({"nimbrel":{"min_shell_version":4}})", "成员 nimbrel.min_shell_version 必须是字符串" },
        DocumentCase { R"({"nimbrel":{"permissions":"net.fetch"}})", "成员 nimbrel.permissions 必须是字符串数组" },
        DocumentCase { R"({"nimbrel":{"permissions":["a",1]}})", "成员 nimbrel.permissions 必须是字符串数组" },
        DocumentCase { R"({"nimbrel":{"net":[]}})", "成员 nimbrel.net 必须是对象" },
        DocumentCase { R"({"nimbrel":{"net":{"hosts":[null]}}})", "成员 nimbrel.net.hosts 必须是字符串数组" }));

// Text that is not JSON gets the parser's own message. The start is enough to recognise it, as the
// rest is the library's wording and position.
TEST(ParseManifestDocument, ReaderFailuresCarryTheParserText)
{
    auto document = parse_manifest_document("<html>");
    ASSERT_FALSE(document.has_value());
    EXPECT_TRUE(document.error().starts_with("[json.exception.parse_error.101]")) << document.error();
}

// ---- versions and icons ------------------------------------------------------------------

struct VersionCase {
    char const* a;
    char const* b;
    // The sign of a against b: 1 when a is newer, -1 when it is older, 0 when they are equal.
    int order;
};

class CompareVersions : public testing::TestWithParam<VersionCase> { };

TEST_P(CompareVersions, ComparesDigitRuns)
{
    auto const& c = GetParam();
    EXPECT_EQ(compare_versions(c.a, c.b), c.order);
    // Swapping the arguments has to flip the sign, so each row tests both directions.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.order);
}

// Runs of digits are compared as numbers from left to right and anything else merely separates
// them: v0.5-beta is 0, 5. The shorter list is filled with zeros, so 0.4 equals 0.4.0 while
// 0.4.0.0.1 is newer. An empty text counts as zero, and 010 equals 10. 4294967296 is 2^32, one
// above the largest accepted run; dropping it leaves 4294967296.1 as plain 1.
INSTANTIATE_TEST_SUITE_P(Table, CompareVersions,
    testing::Values(VersionCase { "0.4", "0.4.0", 0 }, VersionCase { "0.4.0", "0.4.0", 0 },
        VersionCase { "0.4.1", "0.4.0", 1 }, VersionCase { "1", "0.4.0", 1 }, VersionCase { "v0.5-beta", "0.4.0", 1 },
        VersionCase { "0.3.99", "0.4.0", -1 }, VersionCase { "", "0.0.0", 0 }, VersionCase { "beta", "0", 0 },
        VersionCase { "0.4.0.0.1", "0.4.0", 1 }, VersionCase { "4294967295", "4294967294", 1 },
        // A run too long for 32 bits is skipped, so the next run takes its place.
        VersionCase { "4294967296.1", "1", 0 }, VersionCase { "0.99999999999999999999.4", "0.4", 0 },
        VersionCase { "0..4", "0.4", 0 }, VersionCase { "010", "10", 0 }));

struct SizeCase {
    std::optional<std::string> sizes;
    // 0 means no usable size, which covers absent, "any" and malformed text alike.
    std::uint32_t size;
};

class IconEntrySize : public testing::TestWithParam<SizeCase> { };

TEST_P(IconEntrySize, ReadsTheFirstToken)
{
    EXPECT_EQ(icon_entry_size(GetParam().sizes), GetParam().size);
}

// Just the first token counts, so in "512x512 192x192" the 192 goes unread. The number before a
// small x is taken, and a height is not needed, as "64" shows. A capital X, a sign or a number
// past 32 bits gives 0.
INSTANTIATE_TEST_SUITE_P(Table, IconEntrySize,
    testing::Values(SizeCase { std::nullopt, 0 }, SizeCase { "", 0 }, SizeCase { "any", 0 },
        SizeCase { "192x192", 192 }, SizeCase { "512x512 192x192", 512 }, SizeCase { "  48x48", 48 },
        SizeCase { "64", 64 }, SizeCase { "64X64", 0 }, SizeCase { "x64", 0 }, SizeCase { "4294967295x1", 4294967295u },
        SizeCase { "4294967296x1", 0 }, SizeCase { "-1x-1", 0 }, SizeCase { "+5x5", 0 }));

struct ChoiceCase {
    char const* name;
    std::vector<RawIcon> icons;
    char const* chosen; // nullptr: none
};

class ChooseIcon : public testing::TestWithParam<ChoiceCase> { };

TEST_P(ChooseIcon, TakesTheLargestEarliestEntry)
{
    auto const& c = GetParam();
    // The base has a folder, so the rows can tell a.png, which lands in /pwa/, from /only.png,
    // which lands at the root.
    auto base = Url::parse("https://app.example/pwa/manifest.json");
    ASSERT_TRUE(base);
    auto chosen = choose_icon(c.icons, *base);
    if (c.chosen) {
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, c.chosen);
    } else {
        EXPECT_FALSE(chosen.has_value()) << *chosen;
    }
}

// The largest size wins and a tie keeps the earlier entry. An SVG without a size is passed over
// before its address is resolved, so a broken address there does no harm. In another entry one
// broken address leaves no icon at all, even if a larger one resolves. An empty src resolves to
// the manifest's own address, as URL rules have it. The last argument names each row in the test
// output, where gtest accepts letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ChooseIcon,
    testing::Values(
        ChoiceCase { "three",
            { { "a.png", "192x192", {} }, { "b.png", "512x512 192x192", {} }, { "c.svg", "any", "image/svg+xml" } },
            "https://app.example/pwa/b.png" },
        ChoiceCase { "equal_sizes_keep_first", { { "first.png", "512x512", {} }, { "second.png", "512x512", {} } },
            "https://app.example/pwa/first.png" },
        ChoiceCase { "no_sizes", { { "/only.png", {}, {} } }, "https://app.example/only.png" },
        ChoiceCase { "svg_with_size_counts", { { "a.png", "16x16", {} }, { "v.svg", "128x128", "image/svg+xml" } },
            "https://app.example/pwa/v.svg" },
        ChoiceCase { "only_sizeless_svg", { { "v.svg", {}, "image/svg+xml" } }, nullptr },
        ChoiceCase { "empty_src_is_manifest_url", { { "", {}, {} } }, "https://app.example/pwa/manifest.json" },
        ChoiceCase {
            "unresolvable_spoils_all", { { "big.png", "512x512", {} }, { "https://[bad/", "16x16", {} } }, nullptr },
        ChoiceCase { "unresolvable_skipped_svg_harmless",
            { { "https://[bad/", "any", "image/svg+xml" }, { "a.png", {}, {} } }, "https://app.example/pwa/a.png" },
        ChoiceCase { "none", {}, nullptr }),
    [](auto const& param_info) { return std::string(param_info.param.name); });

struct ExtensionCase {
    std::optional<std::string> content_type;
    char const* url;
    char const* ext;
};

class IconExtension : public testing::TestWithParam<ExtensionCase> { };

TEST_P(IconExtension, FromTypeThenUrl)
{
    auto const& c = GetParam();
    EXPECT_EQ(icon_extension(c.content_type, c.url), c.ext);
}

// A known type decides, whatever the address ends in; case and parameters after the semicolon are
// ignored. An unknown or absent type falls back to the address, where case does count: i.WEBP is
// not recognised and ends as png, the answer for unknown input. A query may follow the extension,
// yet a dot within it matters: i.webp?v=2 gives webp, i.webp?v=1.2 gives png.
INSTANTIATE_TEST_SUITE_P(Table, IconExtension,
    testing::Values(ExtensionCase { "image/png", "https://a/x.ico", "png" },
        ExtensionCase { "IMAGE/SVG+XML; charset=utf-8", "https://a/x", "svg" },
        ExtensionCase { "image/webp", "https://a/x", "webp" }, ExtensionCase { "image/jpeg", "https://a/x", "jpg" },
        ExtensionCase { "image/jpg", "https://a/x", "jpg" }, ExtensionCase { "image/x-icon", "https://a/x", "ico" },
        ExtensionCase { "image/vnd.microsoft.icon", "https://a/x.png", "ico" },
        ExtensionCase { "application/octet-stream", "https://a/i.webp?v=2", "webp" },
        ExtensionCase { std::nullopt, "https://a/i.jpeg", "jpg" },
        ExtensionCase { std::nullopt, "https://a/i.svg", "svg" },
        ExtensionCase { std::nullopt, "https://a/i.ico", "ico" },
        ExtensionCase { std::nullopt, "https://a/i.PNG", "png" },
        ExtensionCase { std::nullopt, "https://a/i.WEBP", "png" },
        ExtensionCase { "text/plain", "https://a/i.gif", "png" },
        ExtensionCase { std::nullopt, "https://a/i.webp?v=1.2", "png" },
        ExtensionCase { std::nullopt, "https://a/icon", "png" }));

// ---- the preview from a manifest text ----------------------------------------------------

struct PreviewCase {
    char const* name;
    char const* manifest_url;
    // A std::string, unlike its neighbours, because hosts_manifest builds some of the texts.
    std::string manifest;
    char const* error; // nullptr: accepted
};

class PreviewFromManifest : public testing::TestWithParam<PreviewCase> { };

TEST_P(PreviewFromManifest, RefusesWithTheMessage)
{
    auto const& c = GetParam();
    // No HTTP client is passed: this step works on the text alone.
    auto preview = preview_from_manifest(c.manifest_url, c.manifest, shell_version);
    if (c.error) {
        ASSERT_FALSE(preview.has_value());
        EXPECT_EQ(preview.error(), c.error);
    } else {
        EXPECT_TRUE(preview.has_value()) << preview.error();
    }
}

// Builds a manifest with total hosts of which distinct differ, by taking i modulo distinct:
// hosts_manifest(20, 25) lists h0 to h19 and then h0 to h4 again. distinct must not be 0 when
// total is above 0.
std::string hosts_manifest(int distinct, int total)
{
    std::string list;
    for (int i = 0; i < total; ++i) {
        list += (i ? "," : "") + std::string("\"h") + std::to_string(i % distinct) + ".example\"";
    }
    return R"({"nimbrel":{"net":{"hosts":[)" + list + "]}}}";
}

INSTANTIATE_TEST_SUITE_P(Table, PreviewFromManifest,
    testing::Values(
        PreviewCase { "other_host_start", "https://app.example/m.json", R"({"start_url":"https://other.example/"})",
            "start_url 的 origin（https://other.example）与 manifest 的 origin（https://app.example）不一致" },
        PreviewCase { "other_port_start", "https://app.example/m.json", R"({"start_url":"https://app.example:8443/"})",
            "start_url 的 origin（https://app.example:8443）与 manifest 的 origin（https://app.example）不一致" },
        PreviewCase { "relative_start", "https://app.example/a/m.json", R"({"start_url":"../x/?q"})", nullptr },
        PreviewCase { "bad_start", "https://app.example/m.json", R"({"start_url":"https://[::1"})",
            "start_url 非法: 无法按 URL 标准解析" },
        // Only a web address can start the app: no data:, javascript: or other schemes.
        PreviewCase { "data_start", "https://app.example/m.json", R"({"start_url":"data:text/html,x"})",
            "start_url 必须是 http/https 地址" },
        PreviewCase { "javascript_start", "https://app.example/m.json", R"x({"start_url":"javascript:alert(1)"})x",
            "start_url 必须是 http/https 地址" },
        PreviewCase { "blob_start", "https://app.example/m.json", R"({"start_url":"blob:https://app.example/x"})",
            "start_url 必须是 http/https 地址" },
        PreviewCase { "http_start_of_https_manifest", "https://app.example/m.json",
            R"({"start_url":"http://app.example/"})",
            "start_url 的 origin（http://app.example）与 manifest 的 origin（https://app.example）不一致" },
        PreviewCase { "duplicate", "https://app.example/m.json", R"({"name":"a","name":"b"})",
            "manifest 不是合法 JSON: duplicate key \"name\"" },
        PreviewCase { "wrong_type", "https://app.example/m.json", R"({"icons":"x"})",
            "manifest 不是合法 JSON: 成员 icons 必须是数组" },
        PreviewCase { "version_041", "https://app.example/m.json", R"({"nimbrel":{"min_shell_version":"0.4.1"}})",
            "该应用要求壳版本 >= 0.4.1，当前 0.4.0" },
        PreviewCase { "version_1", "https://app.example/m.json", R"({"nimbrel":{"min_shell_version":"1"}})",
            "该应用要求壳版本 >= 1，当前 0.4.0" },
        PreviewCase { "version_beta", "https://app.example/m.json", R"({"nimbrel":{"min_shell_version":"v0.5-beta"}})",
            "该应用要求壳版本 >= v0.5-beta，当前 0.4.0" },
        PreviewCase {
            "version_04", "https://app.example/m.json", R"({"nimbrel":{"min_shell_version":"0.4"}})", nullptr },
        PreviewCase { "bad_host", "https://app.example/m.json",
            R"({"nimbrel":{"net":{"hosts":["ok.example","localhost"]}}})",
            "manifest net.hosts 非法（localhost）：不允许 localhost / 内部域名" },
        PreviewCase {
            "hosts_21", "https://app.example/m.json", hosts_manifest(21, 21), "manifest net.hosts 最多 20 条" },
        PreviewCase { "hosts_25_of_20", "https://app.example/m.json", hosts_manifest(20, 25), nullptr }),
    [](auto const& param_info) { return std::string(param_info.param.name); });

TEST(PreviewFromManifest, FillsEveryField)
{
    std::string text = R"({"name":"Player","short_name":"P","id":"/Player?x","start_url":"./play#top",)"
                       R"("icons":[{"src":"i/192.png","sizes":"192x192"}],"nimbrel":{"min_shell_version":"0.4",)"
                       R"("permissions":["net.fetch","fs.own","net.fetch","teleport","svc.local","teleport","kv"],)"
                       R"("net":{"hosts":["API.Example.com","*.cdn.example.net","api.example.com."]}}})";
    auto preview = preview_from_manifest("https://app.example:8443/pwa/manifest.json", text, shell_version);
    ASSERT_TRUE(preview.has_value()) << preview.error();
    EXPECT_EQ(preview->manifest_url, "https://app.example:8443/pwa/manifest.json");
    EXPECT_EQ(preview->origin, "https://app.example:8443");
    // The fragment survives, and ./ counts from the manifest's folder /pwa/.
    EXPECT_EQ(preview->start_url, "https://app.example:8443/pwa/play#top");
    EXPECT_EQ(preview->name, "Player");
    EXPECT_EQ(preview->id, "/Player?x");
    EXPECT_EQ(preview->min_shell_version, "0.4");
    // The order of first appearance is kept and repeats go. fs.own and kv land in neither list,
    // while teleport is reported once as unknown.
    EXPECT_EQ(preview->declared_perms, (std::vector<std::string> { "net.fetch", "svc.local" }));
    EXPECT_EQ(preview->unknown_perms, (std::vector<std::string> { "teleport" }));
    // Host names are put in lower case and lose a final dot before repeats are removed, which is
    // why API.Example.com and api.example.com. become one entry.
    EXPECT_EQ(preview->net_hosts, (std::vector<std::string> { "api.example.com", "*.cdn.example.net" }));
    EXPECT_EQ(preview->icon_url, "https://app.example:8443/pwa/i/192.png");
    // The icon's address is known at this point but nothing has been downloaded.
    EXPECT_FALSE(preview->icon_bytes);
    // The text is kept as received and the hash is taken from it, so a change in spacing alone
    // gives another hash.
    EXPECT_EQ(preview->manifest_text, text);
    EXPECT_EQ(preview->manifest_hash, sha256_hex(text));
}

TEST(PreviewFromManifest, NameAndStartFallBacks)
{
    // An empty short_name is still a name and is taken as it is. Without start_url the app starts
    // at the root of its origin, not in /deep/path/, and port 80 disappears because it is the
    // default for http.
    auto short_only
        = preview_from_manifest("http://app.example:80/deep/path/m.json", R"({"short_name":""})", shell_version);
    ASSERT_TRUE(short_only.has_value()) << short_only.error();
    EXPECT_EQ(short_only->name, "");
    EXPECT_EQ(short_only->start_url, "http://app.example/");
    EXPECT_EQ(short_only->origin, "http://app.example");
    EXPECT_FALSE(short_only->id);

    // With no name at all the origin takes its place, brackets and port included.
    auto nameless = preview_from_manifest("https://[::1]:9/m.json", "{}", shell_version);
    ASSERT_TRUE(nameless.has_value()) << nameless.error();
    EXPECT_EQ(nameless->name, "https://[::1]:9");
    EXPECT_EQ(nameless->start_url, "https://[::1]:9/");
}

// Bidirectional controls would let a name show itself reversed or disguised; they are dropped
// from the name wherever it comes from, and a name of nothing else counts as absent.
TEST(PreviewFromManifest, NamesLoseTheirBidirectionalControls)
{
    struct Case {
        std::string manifest;
        std::string name;
    };
    for (auto const& c : std::vector<Case> { { R"({"name":"Safe\u202Egpj.exe"})", "Safegpj.exe" },
             { R"({"name":"\u2066a\u2067b\u2068c\u2069\u202Ad\u202Be\u202Cf\u202Dg"})", "abcdefg" },
             { R"({"name":"x\u200Ey\u200Fz\u061C"})", "xyz" }, { R"({"short_name":"\u202EPlayer"})", "Player" },
             { R"({"name":"\u202E\u200F","short_name":"Short"})", "Short" },
             { R"({"name":"\u202E"})", "https://app.example" },
             // Other marks stay: joiners make emoji and scripts right.
             { R"({"name":"\u0627\u0644\u0639\u0631\u0628\u064A\u0629 \uD83D\uDC69\u200D\uD83D\uDCBB"})",
                 "\u0627\u0644\u0639\u0631\u0628\u064A\u0629 \U0001F469\u200D\U0001F4BB" } }) {
        auto preview = preview_from_manifest("https://app.example/m.json", c.manifest, shell_version);
        ASSERT_TRUE(preview.has_value()) << preview.error();
        EXPECT_EQ(preview->name, c.name) << c.manifest;
    }
}

// ---- discovery over a scripted client ----------------------------------------------------

struct Reply {
    int status { 200 };
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers from a table and records the URLs asked for.
struct ScriptedHttp {
    // Maps a full address to its answer. A Reply is a finished HTTP exchange, whatever its status;
    // a FetchFailure means that none took place or that its body could not be read.
    std::map<std::string, std::expected<Reply, FetchFailure>> replies;
    std::vector<std::string> asked;
    std::vector<HttpGetRequest> requests;

    // The returned function keeps a pointer to this object, so the object must stay in place and
    // outlive it.
    HttpGet client()
    {
        return [this](HttpGetRequest const& request) -> std::expected<GetResponse, FetchFailure> {
            // Recorded before the lookup, so addresses without an answer show up too.
            asked.push_back(request.url);
            requests.push_back(request);
            auto found = replies.find(request.url);
            // An address missing from the map acts like an unreachable server; the "unreachable"
            // row below relies on this with its empty map.
            if (found == replies.end()) {
                return std::unexpected(FetchFailure { FetchStage::request, "Couldn't connect to server" });
            }
            if (!found->second) {
                return std::unexpected(found->second.error());
            }
            // Error statuses are passed on as answers; judging them is left to discovery.
            return GetResponse { found->second->status, found->second->headers, found->second->body };
        };
    }
};

Reply redirect(int status, std::string location)
{
    return { status, "", { { "Location", std::move(location) } } };
}

TEST(DiscoverManifest, FollowsTheLinkAndDownloadsTheIcon)
{
    // A typed address without a scheme is taken as https. The icon's type text/plain names no
    // image, so the extension comes from the address, where webp stands before the query.
    ScriptedHttp http;
    http.replies["https://app.example/pwa/"] = Reply { 200, R"(<link rel=manifest href="m.json">)" };
    http.replies["https://app.example/pwa/m.json"] = Reply { 200, R"({"name":"A","icons":[{"src":"i.webp?v=1"}]})" };
    http.replies["https://app.example/pwa/i.webp?v=1"] = Reply { 200, "RIFF", { { "CONTENT-TYPE", "text/plain" } } };
    auto preview = discover_manifest("app.example/pwa/", http.client(), shell_version);
    ASSERT_TRUE(preview.has_value()) << preview.error();
    EXPECT_EQ(preview->manifest_url, "https://app.example/pwa/m.json");
    EXPECT_EQ(preview->icon_bytes, "RIFF");
    EXPECT_EQ(preview->icon_ext, "webp");
    EXPECT_EQ(http.asked,
        (std::vector<std::string> {
            "https://app.example/pwa/", "https://app.example/pwa/m.json", "https://app.example/pwa/i.webp?v=1" }));
    // Every request carries the body limit and what is left of its own 20 seconds.
    ASSERT_EQ(http.requests.size(), 3u);
    for (auto const& request : http.requests) {
        // 4'194'304 is 4 * 1024 * 1024. The time is in milliseconds and must still be above 0 when
        // a request goes out.
        EXPECT_EQ(request.body_limit, 4'194'304u);
        EXPECT_LE(request.timeout.count(), 20'000);
        EXPECT_GT(request.timeout.count(), 0);
    }
}

TEST(DiscoverManifest, ARedirectedPageKeepsTheTypedUrlAsBase)
{
    // Two chains run here. The page goes over two redirects to another host, the second given
    // relative to that host, yet m.json counts from the typed /start and is looked for on
    // app.example. The manifest then comes from cdn.example, while its address and origin remain
    // those the link led to. Merely serving the target of a redirect does not make a host the
    // app's origin.
    ScriptedHttp http;
    http.replies["https://app.example/start"] = redirect(302, "https://elsewhere.example/landing/");
    http.replies["https://elsewhere.example/landing/"] = redirect(307, "/landing/page");
    http.replies["https://elsewhere.example/landing/page"] = Reply { 200, "<link rel=manifest href=m.json>" };
    http.replies["https://app.example/m.json"] = redirect(301, "https://cdn.example/real.json");
    http.replies["https://cdn.example/real.json"] = Reply { 200, R"({"name":"R"})" };
    auto preview = discover_manifest("https://app.example/start", http.client(), shell_version);
    ASSERT_TRUE(preview.has_value()) << preview.error();
    EXPECT_EQ(preview->manifest_url, "https://app.example/m.json");
    EXPECT_EQ(preview->origin, "https://app.example");
    EXPECT_EQ(preview->name, "R");
}

TEST(DiscoverManifest, AManifestServedDirectlyIsItsOwnUrl)
{
    // The typed address already answers with a manifest, so no link is needed. Although the text
    // came from /v2/manifest.json, go counts from /manifest and gives /go, not /v2/go.
    ScriptedHttp http;
    http.replies["https://app.example/manifest"] = redirect(308, "https://app.example/v2/manifest.json");
    http.replies["https://app.example/v2/manifest.json"] = Reply { 200, R"({"name":"Direct","start_url":"go"})" };
    auto preview = discover_manifest("https://app.example/manifest", http.client(), shell_version);
    ASSERT_TRUE(preview.has_value()) << preview.error();
    EXPECT_EQ(preview->manifest_url, "https://app.example/manifest");
    EXPECT_EQ(preview->start_url, "https://app.example/go");
    EXPECT_FALSE(preview->icon_url);
}

struct FailureCase {
    char const* name;
    char const* input;
    std::map<std::string, std::expected<Reply, FetchFailure>> replies;
    char const* message;
};

class DiscoveryFailure : public testing::TestWithParam<FailureCase> { };

TEST_P(DiscoveryFailure, EndsWithOneMessage)
{
    auto const& c = GetParam();
    // The map is copied, since the parameter is const; the list of asked addresses starts empty.
    ScriptedHttp http { c.replies, {} };
    auto preview = discover_manifest(c.input, http.client(), shell_version);
    ASSERT_FALSE(preview.has_value());
    EXPECT_EQ(preview.error(), c.message);
}

// Builds a chain of hops redirects starting at /0, with a valid empty manifest at the end. For 2
// that is /0 to /1, /1 to /2 and {} at /2, so following the whole chain takes hops + 1 requests.
std::map<std::string, std::expected<Reply, FetchFailure>> redirect_chain(int hops)
{
    std::map<std::string, std::expected<Reply, FetchFailure>> replies;
    for (int i = 0; i < hops; ++i) {
        replies["https://a.example/" + std::to_string(i)] = redirect(302, "/" + std::to_string(i + 1));
    }
    replies["https://a.example/" + std::to_string(hops)] = Reply { 200, "{}" };
    return replies;
}

INSTANTIATE_TEST_SUITE_P(Table, DiscoveryFailure,
    testing::Values(FailureCase { "empty", " ", {}, "请输入应用 URL" },
        FailureCase { "ftp", "ftp://a.example/", {}, "仅支持 http/https URL" },
        FailureCase { "unreachable", "a.example", {}, "请求失败: Couldn't connect to server" },
        FailureCase {
            "status_404", "a.example", { { "https://a.example/", Reply { 404, "{}" } } }, "请求失败: HTTP 404" },
        FailureCase { "status_500_after_redirect", "a.example",
            { { "https://a.example/", redirect(302, "/x") }, { "https://a.example/x", Reply { 500, "" } } },
            "请求失败: HTTP 500" },
        FailureCase { "eleven_redirects", "https://a.example/0", redirect_chain(11), "请求失败: 重定向超过 10 次" },
        FailureCase { "redirect_to_file", "a.example",
            { { "https://a.example/", redirect(302, "file:///etc/passwd") } },
            "请求失败: 只允许 http/https 地址（file:///etc/passwd）" },
        FailureCase { "redirect_unparsable", "a.example", { { "https://a.example/", redirect(302, "https://[x/") } },
            "请求失败: 重定向地址非法（https://[x/）" },
        FailureCase { "body_too_large", "a.example",
            { { "https://a.example/", std::unexpected(FetchFailure { FetchStage::body, "响应超过 4194304 字节" }) } },
            "读取响应失败: 响应超过 4194304 字节" },
        FailureCase { "not_utf8", "a.example", { { "https://a.example/", Reply { 200, "<link \xff>" } } },
            "读取响应失败: 响应不是合法的 UTF-8" },
        FailureCase { "no_link", "a.example", { { "https://a.example/", Reply { 200, "<html></html>" } } },
            "该页面未声明 <link rel=\"manifest\">，无法作为 PWA 安装" },
        // A JSON page that is no valid manifest is searched for a link like any page.
        FailureCase { "json_page_with_repeat", "a.example",
            { { "https://a.example/", Reply { 200, R"({"a":1,"a":2})" } } },
            "该页面未声明 <link rel=\"manifest\">，无法作为 PWA 安装" },
        FailureCase { "bad_link", "a.example",
            { { "https://a.example/", Reply { 200, "<link rel=manifest href=https://[x>" } } },
            "manifest 链接非法: 无法按 URL 标准解析" },
        FailureCase { "file_link", "a.example",
            { { "https://a.example/", Reply { 200, "<link rel=manifest href=file:///etc/passwd>" } } },
            "请求失败: 只允许 http/https 地址（file:///etc/passwd）" },
        FailureCase { "manifest_404", "a.example",
            { { "https://a.example/", Reply { 200, "<link rel=manifest href=/m>" } },
                { "https://a.example/m", Reply { 404, "" } } },
            "请求失败: HTTP 404" },
        FailureCase { "manifest_repeat", "a.example",
            { { "https://a.example/", Reply { 200, "<link rel=manifest href=/m>" } },
                { "https://a.example/m", Reply { 200, R"({"name":"x","name":"y"})" } } },
            "manifest 不是合法 JSON: duplicate key \"name\"" },
        FailureCase { "manifest_other_origin_start", "a.example",
            { { "https://a.example/", Reply { 200, "<link rel=manifest href=https://b.example/m>" } },
                { "https://b.example/m", Reply { 200, R"({"start_url":"https://a.example/"})" } } },
            "start_url 的 origin（https://a.example）与 manifest 的 origin（https://b.example）不一致" }),
    [](auto const& param_info) { return std::string(param_info.param.name); });

TEST(DiscoverManifest, TenRedirectsAreFollowed)
{
    // Ten is the last allowed count, and the final answer makes the eleventh request;
    // redirect_chain(11) in the table above is one too many.
    ScriptedHttp http { redirect_chain(10), {} };
    auto preview = discover_manifest("https://a.example/0", http.client(), shell_version);
    ASSERT_TRUE(preview.has_value()) << preview.error();
    EXPECT_EQ(preview->manifest_url, "https://a.example/0");
    EXPECT_EQ(http.asked.size(), 11u);
}

TEST(DiscoverManifest, IconTroubleLeavesNoBytes)
{
    // Three ways to fail: an error status with a body, a success without one, and a transfer that
    // broke off. The preview still succeeds and keeps the address, and bytes and extension are
    // missing together.
    for (auto icon :
        { std::expected<Reply, FetchFailure>(Reply { 404, "x" }), std::expected<Reply, FetchFailure>(Reply { 200, "" }),
            std::expected<Reply, FetchFailure>(std::unexpected(FetchFailure { FetchStage::body, "too large" })) }) {
        ScriptedHttp http;
        // The page is itself the manifest, so two answers are enough.
        http.replies["https://a.example/"] = Reply { 200, R"({"icons":[{"src":"/i.png"}]})" };
        http.replies["https://a.example/i.png"] = icon;
        auto preview = discover_manifest("a.example", http.client(), shell_version);
        ASSERT_TRUE(preview.has_value()) << preview.error();
        EXPECT_EQ(preview->icon_url, "https://a.example/i.png");
        EXPECT_FALSE(preview->icon_bytes);
        EXPECT_FALSE(preview->icon_ext);
    }
}

// ---- preview JSON and update comparison --------------------------------------------------

TEST(PreviewJson, HasTheMembersThePanelReads)
{
    InstallPreview preview;
    preview.manifest_url = "https://a.example/m.json";
    preview.origin = "https://a.example";
    preview.start_url = "https://a.example/";
    preview.name = "A</script>";
    preview.declared_perms = { "svc.local", "net.fetch" };
    preview.unknown_perms = { "x" };
    preview.net_hosts = { "*.b.example" };
    preview.icon_url = "https://a.example/i.png";
    // The members are, in order, added and removed permissions, then added and removed hosts.
    UpdateDiff diff { { "svc.local" }, { "notify" }, { "*.b.example" }, { "c.example" } };
    // The text is compared in full: members stand in alphabetical order, an absent version is null
    // and not left out, and descs also describes permissions the app did not ask for.
    std::string expected
        = R"({"added_hosts":["*.b.example"],"added_perms":["svc.local"],"declared_perms":["svc.local","net.fetch"],)"
          R"("descs":{"clipboard":"读写剪贴板","fs.dir.external":"访问你在壳里亲自选择的音乐/媒体文件夹（外部目录，不复制文件）",)"
          R"("fs.dir.request":"申请创建并访问独立数据目录 shared/<slug>/",)"
          R"("hotkey.global":"注册系统级快捷键（仅在你打开应用时生效，可随时在壳里改键）",)"
          R"("net.download":"从网络下载音乐/视频/图片/PDF 到授权目录（来源、类型、大小与完整性均受检查）",)"
          R"("net.fetch":"经壳发起文本/JSON 网络请求（仅清单声明的域名，可被壳审计）","notify":"发送系统通知",)"
          R"("svc.local":"在本机运行该应用自带的扩展程序（只经壳启动/转发；可执行文件由你在系统文件框里选，壳记住确认过的启动参数）",)"
          R"("win.overlay":"创建一个始终置顶、可点击穿透的悬浮窗（用于桌面歌词）","window.frameless":"无边框窗口","window.topmost":"窗口置顶"},)"
          R"("icon":"https://a.example/i.png","manifest_url":"https://a.example/m.json","min_shell_version":null,)"
          R"("name":"A</script>","net_hosts":["*.b.example"],"origin":"https://a.example","removed_hosts":["c.example"],)"
          R"("removed_perms":["notify"],"start_url":"https://a.example/","unknown_perms":["x"]})";
    EXPECT_EQ(preview_json(preview, diff), expected);

    preview.icon_url.reset();
    preview.min_shell_version = "0.4";
    // Without a diff the lists of additions are empty arrays and not missing, so a reader can rely
    // on the same members.
    auto fresh = preview_json(preview);
    EXPECT_NE(fresh.find(R"("icon":null)"), std::string::npos);
    EXPECT_NE(fresh.find(R"("min_shell_version":"0.4")"), std::string::npos);
    EXPECT_NE(fresh.find(R"("added_hosts":[],"added_perms":[])"), std::string::npos);
}

struct UpdateCase {
    char const* name;
    std::vector<std::string> perms;
    std::vector<std::string> hosts;
    char const* hash;
    char const* origin;
    UpdateDecision decision;
    UpdateDiff diff;
};

class CompareUpdate : public testing::TestWithParam<UpdateCase> { };

TEST_P(CompareUpdate, DecidesWhatNeedsApproval)
{
    auto const& c = GetParam();
    // The stored side is the same for each row; the row supplies the new preview, and h1 is the
    // hash that counts as unchanged.
    AppRecord stored;
    stored.origin = "https://a.example";
    stored.manifest_hash = "h1";
    stored.declared_perms = { "net.fetch", "notify" };
    stored.declared_hosts = { "api.example", "*.cdn.example" };
    InstallPreview preview;
    preview.origin = c.origin;
    preview.manifest_hash = c.hash;
    preview.declared_perms = c.perms;
    preview.net_hosts = c.hosts;
    auto verdict = compare_update(stored, preview);
    EXPECT_EQ(verdict.decision, c.decision);
    EXPECT_EQ(verdict.diff, c.diff);
}

using L = std::vector<std::string>;

// A changed origin decides first, even with the same hash. Next, an equal hash means nothing_new,
// whatever the lists say; the verdict's diff still names notify in that row. With a new hash, an
// added permission or a change of hosts, removal included, needs approval. A permission merely
// dropped is applied at once, and so is new text with the same lists. In swap_all the added
// entries keep the preview's order and the removed ones the stored order.
INSTANTIATE_TEST_SUITE_P(Table, CompareUpdate,
    testing::Values(UpdateCase { "unchanged", { "net.fetch", "notify" }, { "api.example", "*.cdn.example" }, "h1",
                        "https://a.example", UpdateDecision::nothing_new, {} },
        // Order alone is no difference, and the same hash means nothing new.
        UpdateCase { "reordered_same_hash", { "notify", "net.fetch" }, { "*.cdn.example", "api.example" }, "h1",
            "https://a.example", UpdateDecision::nothing_new, {} },
        UpdateCase { "reformatted", { "net.fetch", "notify" }, { "api.example", "*.cdn.example" }, "h2",
            "https://a.example", UpdateDecision::apply_now, {} },
        UpdateCase { "dropped_perm", { "net.fetch" }, { "api.example", "*.cdn.example" }, "h2", "https://a.example",
            UpdateDecision::apply_now, { {}, L { "notify" }, {}, {} } },
        // The same text can only lose a permission when the shell stopped knowing its name: the
        // hash decides, and nothing is reported.
        UpdateCase { "dropped_perm_same_hash", { "net.fetch" }, { "api.example", "*.cdn.example" }, "h1",
            "https://a.example", UpdateDecision::nothing_new, { {}, L { "notify" }, {}, {} } },
        UpdateCase { "added_perm", { "net.fetch", "notify", "svc.local" }, { "api.example", "*.cdn.example" }, "h2",
            "https://a.example", UpdateDecision::needs_approval, { L { "svc.local" }, {}, {}, {} } },
        UpdateCase { "added_host", { "net.fetch", "notify" }, { "api.example", "*.cdn.example", "new.example" }, "h2",
            "https://a.example", UpdateDecision::needs_approval, { {}, {}, L { "new.example" }, {} } },
        UpdateCase { "removed_host", { "net.fetch", "notify" }, { "api.example" }, "h2", "https://a.example",
            UpdateDecision::needs_approval, { {}, {}, {}, L { "*.cdn.example" } } },
        UpdateCase { "swap_all", { "clipboard" }, { "x.example" }, "h2", "https://a.example",
            UpdateDecision::needs_approval,
            { L { "clipboard" }, L { "net.fetch", "notify" }, L { "x.example" },
                L { "api.example", "*.cdn.example" } } },
        UpdateCase { "origin_moved", { "net.fetch", "notify" }, { "api.example", "*.cdn.example" }, "h1",
            "https://b.example", UpdateDecision::origin_changed, {} }),
    [](auto const& param_info) { return std::string(param_info.param.name); });

}
}
