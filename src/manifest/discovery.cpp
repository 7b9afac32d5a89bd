/*
 * Turns an address into an install preview. discover_manifest fetches it, takes the body as the
 * manifest if it parses as one and otherwise follows the page's manifest link, then hands the text
 * to preview_from_manifest, which checks it without network access and stops at the first failure.
 * The icon comes last, since its URL is chosen there. State passes through arguments and return
 * values, and errors are finished message texts. preview_json renders the result for the panel.
 */
#include "manifest/discovery.h"

#include "core/permissions.h"
#include "manifest/install_url.h"
#include "manifest/link_finder.h"
#include "net/host_pattern.h"
#include "url/url.h"
#include "url/url_failure.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace nimbrel {

namespace {

// Marks that reorder text around them: a name carrying them can show itself reversed or disguised
// wherever it is displayed.
bool is_bidi_control(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

// The app's name as the manifest wrote it, less its bidirectional control characters; none when
// nothing else is left, so the next choice applies.
std::optional<std::string> displayable_name(std::optional<std::string> const& name)
{
    if (!name) {
        return std::nullopt;
    }
    // Copies the name piece by piece; bytes that decode to no code point are kept unchanged. The
    // loop relies on next_code_point moving `pos` forward in either case.
    std::string kept;
    for (std::size_t pos = 0; pos < name->size();) {
        auto start = pos;
        auto c = next_code_point(*name, pos);
        if (!c || !is_bidi_control(*c)) {
            kept.append(*name, start, pos - start);
        }
    }
    // Only a name made up wholly of control marks gives none. One that was empty from the start
    // comes back empty and does not fall through to short_name.
    if (kept.empty() && !name->empty()) {
        return std::nullopt;
    }
    return kept;
}

using Failure = std::unexpected<std::string>;

// The decimal numbers in a text, in order, with anything else acting as a separator:
// "1.10.2-beta3" gives 1, 10, 2, 3.
std::vector<std::uint32_t> digit_runs(std::string_view text)
{
    std::vector<std::uint32_t> runs;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] < '0' || text[pos] > '9') {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        std::uint32_t value = 0;
        auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + end, value);
        // from_chars reports a run above 4294967295 as out of range; it is left out, and the
        // numbers after it move up one place.
        if (ec == std::errc() && ptr == text.data() + end) {
            runs.push_back(value);
        }
        pos = end;
    }
    return runs;
}

void append_unique(std::vector<std::string>& list, std::string const& value)
{
    if (std::ranges::find(list, value) == list.end()) {
        list.push_back(value);
    }
}

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}

int compare_versions(std::string_view a, std::string_view b)
{
    auto left = digit_runs(a);
    auto right = digit_runs(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // Numbers decide, not characters, so "1.10" is above "1.9"; the shorter list is padded
        // with 0, so "1.2" equals "1.2.0".
        std::uint32_t l = i < left.size() ? left[i] : 0;
        std::uint32_t r = i < right.size() ? right[i] : 0;
        if (l != r) {
            return l < r ? -1 : 1;
        }
    }
    return 0;
}

std::uint32_t icon_entry_size(std::optional<std::string> const& sizes)
{
    if (!sizes) {
        return 0;
    }
    std::string_view text = *sizes;
    std::size_t begin = 0;
    while (begin < text.size() && is_ascii_space(text[begin])) {
        ++begin;
    }
    std::size_t end = begin;
    while (end < text.size() && !is_ascii_space(text[end])) {
        ++end;
    }
    auto token = text.substr(begin, end - begin);
    // "192x192 512x512" gives the token "192x192" and then "192". Without an "x" the whole token
    // stays, so "any" reaches the digit check and counts as 0.
    token = token.substr(0, token.find('x'));
    if (token.empty() || !std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    return ec == std::errc() && ptr == token.data() + token.size() ? value : 0;
}

std::optional<std::string> choose_icon(std::vector<RawIcon> const& icons, Url const& manifest_url)
{
    std::optional<std::string> kept;
    std::uint32_t kept_size = 0;
    for (auto const& icon : icons) {
        auto size = icon_entry_size(icon.sizes);
        // Skipped ahead of the URL parse, so the bad `src` of such an SVG cannot cost the manifest
        // its icon. An SVG that claims a size competes like other entries.
        if (icon.type == "image/svg+xml" && size == 0) {
            continue;
        }
        auto resolved = Url::parse(icon.src, &manifest_url);
        if (!resolved) {
            return std::nullopt;
        }
        // `!kept` lets the first entry in even at size 0; the strict comparison keeps the earlier
        // of two equals. Sizes 0, 192, 512, 512 end with the third entry.
        if (!kept || size > kept_size) {
            kept = resolved->href();
            kept_size = size;
        }
    }
    return kept;
}

std::string icon_extension(std::optional<std::string> const& content_type, std::string_view icon_url)
{
    if (content_type) {
        // A substring match, so parameters after the type do not matter: "image/svg+xml;
        // charset=utf-8" gives "svg". A type that matches nothing leaves the choice to the URL.
        auto type = lower_ascii(*content_type);
        for (auto [needle, ext] : { std::pair { "png", "png" }, std::pair { "svg", "svg" },
                 std::pair { "webp", "webp" }, std::pair { "jpeg", "jpg" }, std::pair { "jpg", "jpg" },
                 std::pair { "x-icon", "ico" }, std::pair { "ico", "ico" } }) {
            if (type.find(needle) != std::string::npos) {
                return ext;
            }
        }
    }
    auto dot = icon_url.rfind('.');
    if (dot != std::string_view::npos) {
        // The query is cut off before the exact comparison: "icon.webp?v=2" leaves "webp".
        auto tail = icon_url.substr(dot + 1);
        tail = tail.substr(0, tail.find('?'));
        for (auto [written, ext] :
            { std::pair { "png", "png" }, std::pair { "svg", "svg" }, std::pair { "webp", "webp" },
                std::pair { "jpg", "jpg" }, std::pair { "jpeg", "jpg" }, std::pair { "ico", "ico" } }) {
            if (tail == written) {
                return ext;
            }
        }
    }
    return "png";
}

std::expected<InstallPreview, std::string> preview_from_manifest(
    std::string const& manifest_url_text, std::string manifest_text, std::string_view shell_version)
{
    auto document = parse_manifest_document(manifest_text);
    if (!document) {
        return Failure("manifest 不是合法 JSON: " + document.error());
    }
    auto manifest_url = Url::parse(manifest_url_text);
    if (!manifest_url) {
        return Failure("manifest 链接非法: " + std::string(url_failure_description));
    }
    auto manifest_origin = url_origin(*manifest_url);

    std::string start_url;
    if (document->start_url) {
        auto resolved = Url::parse(*document->start_url, &*manifest_url);
        if (!resolved) {
            return Failure("start_url 非法: " + std::string(url_failure_description));
        }
        // Only a web address of the app's own can be opened as the app (no data:, javascript:, ...).
        if (resolved->scheme() != "http" && resolved->scheme() != "https") {
            return Failure(std::string("start_url 必须是 http/https 地址"));
        }
        start_url = resolved->href();
    } else {
        // Without a start_url the app opens at the root of the manifest's origin. If there is no
        // such origin, the checks below refuse the manifest.
        start_url = (manifest_origin ? *manifest_origin : manifest_url->href()) + "/";
    }

    auto app_origin = url_origin(start_url);
    if (!app_origin) {
        app_origin = manifest_origin;
    }
    if (!app_origin) {
        return Failure(std::string("无法确定应用 origin"));
    }
    if (!manifest_origin) {
        return Failure(std::string("无法确定 manifest 的 origin"));
    }
    // A site cannot offer another site's address as its own app. The scheme is part of an origin,
    // so an http start_url under an https manifest is refused.
    if (*app_origin != *manifest_origin) {
        return Failure(
            "start_url 的 origin（" + *app_origin + "）与 manifest 的 origin（" + *manifest_origin + "）不一致");
    }

    InstallPreview preview;
    preview.manifest_url = manifest_url->href();
    preview.origin = *app_origin;
    preview.start_url = std::move(start_url);
    preview.name
        = displayable_name(document->name).value_or(displayable_name(document->short_name).value_or(*app_origin));
    preview.id = document->id;

    NimbrelExt ext = document->nimbrel.value_or(NimbrelExt {});
    preview.min_shell_version = ext.min_shell_version;
    // Comes before the hosts are parsed, so an app that needs a newer shell gets the version
    // message even when its host entries would be refused here.
    if (ext.min_shell_version && compare_versions(*ext.min_shell_version, shell_version) > 0) {
        return Failure("该应用要求壳版本 >= " + *ext.min_shell_version + "，当前 " + std::string(shell_version));
    }
    // Baseline permissions go into neither list. A name the table does not know is no error; it is
    // kept apart in unknown_perms.
    for (auto const& name : ext.permissions) {
        PermissionInfo const* known = find_permission(name);
        if (known && known->baseline) {
            continue;
        }
        append_unique(known ? preview.declared_perms : preview.unknown_perms, name);
    }
    for (auto const& entry : ext.hosts) {
        auto pattern = parse_host_pattern(entry);
        if (!pattern) {
            return Failure("manifest net.hosts 非法（" + entry + "）：" + pattern.error());
        }
        // Duplicates are judged on the parsed pattern's text, and the limit below counts what is
        // left: 25 entries that come down to 20 distinct patterns pass.
        append_unique(preview.net_hosts, host_pattern_text(*pattern));
    }
    if (preview.net_hosts.size() > max_declared_hosts) {
        return Failure("manifest net.hosts 最多 " + std::to_string(max_declared_hosts) + " 条");
    }
    preview.icon_url = choose_icon(document->icons, *manifest_url);
    // Must stay ahead of the next line, which moves the text away. The hash covers the text as
    // given, so a change in spacing alone alters it.
    preview.manifest_hash = sha256_hex(manifest_text);
    preview.manifest_text = std::move(manifest_text);
    return preview;
}

std::expected<InstallPreview, std::string> discover_manifest(
    std::string_view input, HttpGet const& http, std::string_view shell_version)
{
    auto page_url = normalize_install_url(input);
    if (!page_url) {
        return Failure(page_url.error());
    }
    // Page, manifest and icon are fetched with a time limit of their own, so together they may
    // take up to three times discovery_time_limit.
    auto page = fetch_text(http, *page_url);
    if (!page) {
        return Failure(page.error());
    }

    std::string manifest_url;
    std::string manifest_text;
    if (parse_manifest_document(*page)) {
        // The address serves the manifest itself.
        manifest_url = *page_url;
        manifest_text = std::move(*page);
    } else {
        auto href = find_manifest_href(*page);
        if (!href) {
            return Failure(std::string("该页面未声明 <link rel=\"manifest\">，无法作为 PWA 安装"));
        }
        // Relative links resolve against the address asked for, not where a redirect ended.
        auto base = Url::parse(*page_url);
        auto resolved = base ? Url::parse(*href, &*base) : std::nullopt;
        if (!resolved) {
            return Failure("manifest 链接非法: " + std::string(url_failure_description));
        }
        manifest_url = resolved->href();
        auto text = fetch_text(http, manifest_url);
        if (!text) {
            return Failure(text.error());
        }
        manifest_text = std::move(*text);
    }

    auto preview = preview_from_manifest(manifest_url, std::move(manifest_text), shell_version);
    if (!preview) {
        return preview;
    }
    if (preview->icon_url) {
        // Icon trouble never fails discovery: the app is then installed without one.
        auto icon = get_following_redirects(http, *preview->icon_url);
        // icon_bytes and icon_ext are set together or not at all. icon_url stays set when the
        // fetch fails, so it does not tell whether an icon arrived.
        if (icon && !icon->body.empty()) {
            preview->icon_ext = icon_extension(icon->header("content-type"), *preview->icon_url);
            preview->icon_bytes = std::move(icon->body);
        }
    }
    return preview;
}

std::string preview_json(InstallPreview const& preview, UpdateDiff const& diff)
{
    Json descs = Json::object();
    for (auto const& permission : permission_table()) {
        if (!permission.baseline) {
            descs[std::string(permission.name)] = permission.description;
        }
    }
    // Missing optional values are written as null, so their keys are still present. The manifest
    // text, its hash and the icon's bytes are not included.
    Json object {
        { "name", preview.name },
        { "origin", preview.origin },
        { "start_url", preview.start_url },
        { "manifest_url", preview.manifest_url },
        { "min_shell_version", preview.min_shell_version ? Json(*preview.min_shell_version) : Json(nullptr) },
        { "declared_perms", preview.declared_perms },
        { "net_hosts", preview.net_hosts },
        { "unknown_perms", preview.unknown_perms },
        { "icon", preview.icon_url ? Json(*preview.icon_url) : Json(nullptr) },
        { "descs", std::move(descs) },
        { "added_perms", diff.added_perms },
        { "removed_perms", diff.removed_perms },
        { "added_hosts", diff.added_hosts },
        { "removed_hosts", diff.removed_hosts },
    };
    return to_compact(object);
}

}
