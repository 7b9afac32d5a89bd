#pragma once

#include "db/records.h"
#include "util/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::size_t max_overlays_per_app = 2;
inline constexpr std::int32_t overlay_min_width = 80;
inline constexpr std::int32_t overlay_max_width = 4000;
inline constexpr std::int32_t overlay_min_height = 40;
inline constexpr std::int32_t overlay_max_height = 4000;
inline constexpr std::int32_t overlay_default_width = 480;
inline constexpr std::int32_t overlay_default_height = 160;
inline constexpr std::string_view overlay_label_prefix = "overlay:";
inline constexpr std::string_view overlay_title = "Nimbrel Overlay";

// The `name` argument of `win.create`: 1-32 bytes of a-z, 0-9, "-" and "_".
Result<std::string> overlay_name(Json const& args);

// Resolves an overlay's `path` against the app's `start_url`: relative addresses only, never out
// of the start address's origin or directory. Every failure is EINVAL with its message.
Result<std::string> resolve_overlay_path(std::string_view start_url, std::string_view path);

// How an overlay window is built.
struct OverlaySettings {
    std::int32_t width { overlay_default_width };
    std::int32_t height { overlay_default_height };
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    bool transparent { true };
    bool topmost { true };
    bool frameless { true };
    bool skip_taskbar { true };
    bool click_through { false };
    bool focusable { true };
    bool resizable { false };
    bool operator==(OverlaySettings const&) const = default;
};

// The stored preferences (when there is a row) overridden by the members of `opts` that are
// present with the right type; sizes are clamped to the overlay limits.
OverlaySettings overlay_settings(std::optional<OverlayPrefs> const& prefs, Json const& opts);

// What a `win.set` call asks for, from its `opts`: members of the wrong type are left out;
// a position or a size only counts with both of its members.
struct OverlayChange {
    std::optional<bool> click_through;
    std::optional<bool> topmost;
    std::optional<bool> visible;
    std::optional<bool> focusable;
    bool focus { false };
    std::optional<std::int32_t> x, y;
    // Clamped to the overlay limits.
    std::optional<std::int32_t> width, height;
    // The right edge stays where it is when the size changes.
    bool anchor_east { false };
};
OverlayChange overlay_change(Json const& opts);

// Width and height clamped to the overlay limits.
std::int32_t clamp_overlay_width(std::int64_t);
std::int32_t clamp_overlay_height(std::int64_t);

}
