/*
 * Turns the JSON arguments of overlay calls into checked values: a name, an address inside the
 * app's own directory, the settings of a new window and the changes to an existing one. Names and
 * addresses fail with an error, while sizes and positions are clamped into range. Creation fills
 * every gap from stored preferences or defaults; a change leaves absent members unset.
 */
#include "overlay/overlay_rules.h"

#include "url/url.h"
#include "url/url_failure.h"
#include "util/json_args.h"
#include "util/text.h"

#include <algorithm>
#include <limits>

namespace nimbrel {

namespace {

// Out-of-range values stop at the nearest limit instead of wrapping: 3000000000 becomes
// 2147483647.
std::int32_t to_i32(std::int64_t n)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        n, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Only `text` is folded to lowercase, so `prefix` must already be lowercase or it cannot match.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

}

// Clamping happens in 64 bits before the cast. Cast first, 4294967396 would wrap to 100 and pass
// as a valid width; this way it becomes 4000.
std::int32_t clamp_overlay_width(std::int64_t n)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, overlay_min_width, overlay_max_width));
}

std::int32_t clamp_overlay_height(std::int64_t n)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, overlay_min_height, overlay_max_height));
}

Result<std::string> overlay_name(Json const& args)
{
    auto const name = TRY(required_string(args, "name", "缺少 name"));
    // The length is in bytes; the character test below admits ASCII only, so for accepted names
    // bytes and characters agree.
    if (name.empty() || name.size() > 32) {
        return Error::invalid("name 长度须在 1-32 之间");
    }
    bool const allowed = std::ranges::all_of(
        name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
    if (!allowed) {
        return Error::invalid("name 仅允许小写字母、数字、- 和 _");
    }
    return name;
}

Result<std::string> resolve_overlay_path(std::string_view start_url, std::string_view path)
{
    auto const start = Url::parse(start_url);
    if (!start) {
        return Error::invalid("start_url 非法: " + std::string(url_failure_description));
    }
    path = trim_white_space(path);
    if (path.empty()) {
        return Error::invalid("path 不能为空");
    }
    // Schemes are case-insensitive: "JavaScript:" is as much a scheme as "javascript:".
    if (path.find("://") != std::string_view::npos || starts_with_ascii_ci(path, "data:")
        || starts_with_ascii_ci(path, "javascript:")) {
        return Error::invalid("path 只允许相对地址（页面路径或 hash）");
    }
    auto const resolved = Url::parse(path, &*start);
    if (!resolved) {
        return Error::invalid("path 无法解析: " + std::string(url_failure_description));
    }
    // This also catches a path such as "//other/x", which has no scheme but replaces the host.
    if (resolved->scheme() != start->scheme() || resolved->hostname() != start->hostname()
        || resolved->port() != start->port()) {
        return Error::invalid("path 不得跳出注册 origin");
    }
    std::string_view const start_path = start->pathname();
    auto const slash = start_path.rfind('/');
    // The trailing slash is kept so that a sibling with the same beginning stays out: for
    // "/app/index.html" the directory is "/app/", which "/app2/x" does not start with. "../x" has
    // already resolved to "/x" and fails as well.
    std::string_view const directory = slash == std::string_view::npos ? "/" : start_path.substr(0, slash + 1);
    if (!resolved->pathname().starts_with(directory)) {
        return Error::invalid("path 超出应用 start_url 的目录范围");
    }
    return resolved->href();
}

// Later sources win: defaults, then `prefs`, then `opts`. Stored sizes are clamped again on the
// way in, and unlike in `overlay_change` a single coordinate or dimension counts by itself.
OverlaySettings overlay_settings(std::optional<OverlayPrefs> const& prefs, Json const& opts)
{
    OverlaySettings s;
    if (prefs) {
        s.width = clamp_overlay_width(prefs->width);
        s.height = clamp_overlay_height(prefs->height);
        s.x = prefs->x;
        s.y = prefs->y;
        s.topmost = prefs->topmost;
        s.click_through = prefs->click_through;
    }
    if (auto n = integer_member(opts, "width")) {
        s.width = clamp_overlay_width(*n);
    }
    if (auto n = integer_member(opts, "height")) {
        s.height = clamp_overlay_height(*n);
    }
    if (auto n = integer_member(opts, "x")) {
        s.x = to_i32(*n);
    }
    if (auto n = integer_member(opts, "y")) {
        s.y = to_i32(*n);
    }
    struct Flag {
        char const* name;
        bool OverlaySettings::*field;
    };
    static constexpr Flag flags[] = {
        { "transparent", &OverlaySettings::transparent },
        { "topmost", &OverlaySettings::topmost },
        { "frameless", &OverlaySettings::frameless },
        { "skip_taskbar", &OverlaySettings::skip_taskbar },
        { "click_through", &OverlaySettings::click_through },
        { "focusable", &OverlaySettings::focusable },
        { "resizable", &OverlaySettings::resizable },
    };
    // An explicit false overrides too, since the test is whether the member was found, not its
    // value.
    for (auto const& flag : flags) {
        if (auto b = bool_member(opts, flag.name)) {
            s.*flag.field = *b;
        }
    }
    return s;
}

OverlayChange overlay_change(Json const& opts)
{
    // An empty optional means leave as is, which differs from false. `focus` is a plain request,
    // so its absence simply reads as false.
    OverlayChange c;
    c.click_through = bool_member(opts, "click_through");
    c.topmost = bool_member(opts, "topmost");
    c.visible = bool_member(opts, "visible");
    c.focusable = bool_member(opts, "focusable");
    c.focus = bool_member(opts, "focus").value_or(false);
    auto const x = integer_member(opts, "x");
    auto const y = integer_member(opts, "y");
    // An x of 10 without a y leaves both unset, so the window is not moved on one axis.
    if (x && y) {
        c.x = to_i32(*x);
        c.y = to_i32(*y);
    }
    auto const width = integer_member(opts, "width");
    auto const height = integer_member(opts, "height");
    if (width && height) {
        c.width = clamp_overlay_width(*width);
        c.height = clamp_overlay_height(*height);
    }
    c.anchor_east = string_member(opts, "anchor") == "east";
    return c;
}

}
