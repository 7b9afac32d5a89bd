/*
 * Loads a stored icon file whole into memory under a size cap, then hands it out either as a data
 * URL or as decoded pixels. Both routes share one reader, and their failures come out as an empty
 * optional without a reason.
 */
#include "icon/app_icon.h"

#include "icon/png.h"
#include "util/hash.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace nimbrel {

namespace {

std::optional<std::string> read_icon_file(std::filesystem::path const& path)
{
    if (path.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    auto const size = std::filesystem::file_size(path, ec);
    // Checked before the file is opened, so an oversized one is not loaded. The error_code
    // overload turns a missing file into none instead of an exception.
    if (ec || size == 0 || size > max_icon_file_bytes) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    std::string text = std::move(bytes).str();
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

}

std::string_view icon_mime_type(std::filesystem::path const& path)
{
    std::string ext = path.extension().string();
    if (!ext.empty()) {
        // The extension comes with its dot: ".SVG" becomes "SVG" here and "svg" after the loop.
        ext.erase(0, 1);
    }
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (ext == "svg") {
        return "image/svg+xml";
    }
    if (ext == "webp") {
        return "image/webp";
    }
    if (ext == "jpg" || ext == "jpeg") {
        return "image/jpeg";
    }
    if (ext == "ico") {
        return "image/x-icon";
    }
    return "image/png";
}

std::optional<std::string> icon_data_url(std::filesystem::path const& path)
{
    auto const bytes = read_icon_file(path);
    if (!bytes) {
        return std::nullopt;
    }
    return "data:" + std::string(icon_mime_type(path)) + ";base64," + base64_encode(*bytes);
}

std::optional<RgbaImage> window_icon_from_file(std::filesystem::path const& path)
{
    auto const bytes = read_icon_file(path);
    if (!bytes) {
        return std::nullopt;
    }
    // The bytes alone decide here, not the extension, so a JPEG named "a.png" gives none.
    auto image = decode_png(*bytes);
    if (!image) {
        return std::nullopt;
    }
    return std::move(*image);
}

}
