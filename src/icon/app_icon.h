#pragma once

#include "util/geometry.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The largest stored icon file read for a data URL or a window icon.
inline constexpr std::uintmax_t max_icon_file_bytes = 8 * 1024 * 1024;

// The MIME type of a stored icon from its file name's extension (case-insensitive), PNG when the
// extension is unknown or missing.
std::string_view icon_mime_type(std::filesystem::path const& path);

// "data:<mime>;base64,<bytes>" of the stored icon; none for an empty path, an unreadable, empty
// or oversized file.
std::optional<std::string> icon_data_url(std::filesystem::path const& path);

// The stored icon as a window icon at its own size; none unless it is a readable PNG.
std::optional<RgbaImage> window_icon_from_file(std::filesystem::path const& path);

}
