#pragma once

#include "manifest/http_get.h"
#include "manifest/manifest_document.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

class Url;

inline constexpr std::size_t max_declared_hosts = 20;

// What discovery found out about an app: everything the install dialogue shows and stores.
struct InstallPreview {
    std::string manifest_url;
    std::string origin;
    std::string start_url;
    std::string name;
    std::optional<std::string> id;
    std::optional<std::string> min_shell_version;
    std::vector<std::string> declared_perms;
    std::vector<std::string> unknown_perms;
    std::vector<std::string> net_hosts;
    std::optional<std::string> icon_url;
    std::optional<std::string> icon_bytes;
    std::optional<std::string> icon_ext;
    std::string manifest_text;
    std::string manifest_hash;
};

// The four lists an update differs by; all empty for a new install.
struct UpdateDiff {
    std::vector<std::string> added_perms;
    std::vector<std::string> removed_perms;
    std::vector<std::string> added_hosts;
    std::vector<std::string> removed_hosts;
    bool operator==(UpdateDiff const&) const = default;
};

// Versions compare as lists of their digit runs (each an unsigned 32-bit number; a run too long
// for that is skipped), a missing element counting as 0. Negative, zero or positive like strcmp.
int compare_versions(std::string_view a, std::string_view b);

// The size an icon entry claims: its first `sizes` token up to the first "x", or 0.
std::uint32_t icon_entry_size(std::optional<std::string> const& sizes);

// The absolute URL of the icon to show: the largest entry, the earliest among equals, SVGs of
// size 0 skipped. When any considered `src` does not resolve the manifest has no icon at all.
std::optional<std::string> choose_icon(std::vector<RawIcon> const&, Url const& manifest_url);

// The stored icon's extension, from the Content-Type or else the URL's last "." ("png" when
// neither tells).
std::string icon_extension(std::optional<std::string> const& content_type, std::string_view icon_url);

// Steps after the manifest text is known (no network): checks and the preview without icon bytes.
std::expected<InstallPreview, std::string> preview_from_manifest(
    std::string const& manifest_url, std::string manifest_text, std::string_view shell_version);

// The whole discovery from what the user typed (or a stored start URL). Runs on a worker; the
// error is the one message the panel shows.
std::expected<InstallPreview, std::string> discover_manifest(
    std::string_view input, HttpGet const&, std::string_view shell_version);

// The preview as the panel receives it (compact JSON, keys in byte order).
std::string preview_json(InstallPreview const&, UpdateDiff const& = {});

}
