/*
 * Maintains desktop entries and themed icons below a user's data directory. File paths are derived
 * from app ids, which are validated before files are written or removed under them. Entry texts
 * come from the desktop entry builder, icons are scaled to a theme size and encoded as PNG, and
 * both go through a writer that leaves identical files alone. The sync step ties this together by
 * removing launchers whose id is not in the list and then installing the list. Objects hold just
 * two paths, so calls affect each other only through the file system.
 */
#include "launcher/app_launchers.h"

#include "icon/app_icon.h"
#include "icon/mark.h"
#include "icon/png.h"
#include "launcher/desktop_entry.h"
#include "os/files.h"
#include "util/ids.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// The sizes of the hicolor theme's application icon folders.
constexpr std::array<int, 10> theme_sizes { 16, 24, 32, 48, 64, 96, 128, 192, 256, 512 };

// Picks the largest theme size not above `side`, which relies on the table being in ascending
// order: 100 gives 96, 1000 gives 512, and 10 falls back to 16.
int theme_size_for(int side)
{
    int chosen = theme_sizes.front();
    for (int const size : theme_sizes) {
        if (size <= side) {
            chosen = size;
        }
    }
    return chosen;
}

// An area-averaged square copy of `image` at `side` pixels (stretched when not square).
RgbaImage resized(RgbaImage const& image, int side)
{
    if (image.width == side && image.height == side) {
        return image;
    }
    RgbaImage out { side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4) };
    for (int y = 0; y < side; ++y) {
        // Output row y averages the source rows from y0 up to, but not including, y1. Shrinking
        // 100 rows to 48, row 1 takes rows 2 and 3 (100 / 48 = 2, 200 / 48 = 4). When enlarging,
        // both bounds can coincide, so the max keeps one row: from 10 to 16, row 0 would otherwise
        // cover 0 to 0 and divide by a zero count.
        int const y0 = y * image.height / side;
        int const y1 = std::max(y0 + 1, (y + 1) * image.height / side);
        for (int x = 0; x < side; ++x) {
            int const x0 = x * image.width / side;
            int const x1 = std::max(x0 + 1, (x + 1) * image.width / side);
            std::array<std::uint64_t, 4> sum {};
            for (int sy = y0; sy < y1; ++sy) {
                for (int sx = x0; sx < x1; ++sx) {
                    auto const* p = &image.pixels[(static_cast<std::size_t>(sy) * image.width + sx) * 4];
                    // Colour weighted by alpha, so clear pixels do not darken the edges.
                    sum[0] += std::uint64_t(p[0]) * p[3];
                    sum[1] += std::uint64_t(p[1]) * p[3];
                    sum[2] += std::uint64_t(p[2]) * p[3];
                    sum[3] += p[3];
                }
            }
            auto const count = static_cast<std::uint64_t>((y1 - y0) * (x1 - x0));
            auto* q = &out.pixels[(static_cast<std::size_t>(y) * side + x) * 4];
            for (int c = 0; c < 3; ++c) {
                q[c] = static_cast<std::uint8_t>(sum[3] == 0 ? 0 : sum[c] / sum[3]);
            }
            // Alpha is averaged over the whole block, clear pixels included, while the colour
            // above is divided by the alpha sum and thus ignores them.
            q[3] = static_cast<std::uint8_t>(sum[3] / count);
        }
    }
    return out;
}

std::optional<std::string> read_text(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `content` unless the file holds exactly that already.
Result<void> write_if_changed(fs::path const& file, std::string const& content)
{
    // A file that cannot be opened reads as none, which differs even from empty content, so it is
    // still written.
    if (read_text(file) == content) {
        return {};
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        return Error::io(file.parent_path().string() + ": " + ec.message());
    }
    return os::write_file_atomically(file, content);
}

Result<void> remove_file(fs::path const& file)
{
    std::error_code ec;
    // A file that does not exist is no error for fs::remove, so removing twice succeeds.
    fs::remove(file, ec);
    if (ec) {
        return Error::io(file.string() + ": " + ec.message());
    }
    return {};
}

// The app id of a launcher file name of ours ("nimbrel-<app id>" + `suffix`), none for others.
std::optional<std::string> app_of(std::string const& file_name, std::string_view suffix)
{
    constexpr std::string_view prefix = "nimbrel-";
    if (!file_name.starts_with(prefix) || !file_name.ends_with(suffix)) {
        return std::nullopt;
    }
    // For "nimbrel-X.png" this cuts out "X", which must then pass as an app id. The shell's own
    // "nimbrel.desktop" lacks the dash and is turned away above, so sync does not remove it.
    std::string id = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
    return is_app_id(id) ? std::optional<std::string>(std::move(id)) : std::nullopt;
}

}

std::optional<fs::path> launcher_data_home(
    std::optional<std::string> const& xdg_data_home, std::optional<std::string> const& home)
{
    // An empty or relative value counts as unset and falls through to the home directory.
    if (xdg_data_home && fs::path(*xdg_data_home).is_absolute()) {
        return fs::path(*xdg_data_home);
    }
    if (home && fs::path(*home).is_absolute()) {
        return fs::path(*home) / ".local" / "share";
    }
    return std::nullopt;
}

AppLaunchers::AppLaunchers(fs::path data_home, fs::path executable)
    : m_data_home(std::move(data_home))
    , m_executable(std::move(executable))
{
}

fs::path AppLaunchers::entry_path(std::string const& app_id) const
{
    return m_data_home / "applications" / (app_launcher_name(app_id) + ".desktop");
}

fs::path AppLaunchers::icon_path(std::string const& app_id, int size) const
{
    auto const folder = std::to_string(size) + "x" + std::to_string(size);
    return m_data_home / "icons" / "hicolor" / folder / "apps" / (app_launcher_name(app_id) + ".png");
}

Result<void> AppLaunchers::install(AppRecord const& app) const
{
    // The id becomes part of file names, so it is checked before a path is built from it.
    if (!is_app_id(app.app_id)) {
        return Error::invalid("invalid app id: " + app.app_id);
    }
    if (app.icon_path) {
        // An icon that cannot be read or decoded is no failure: installed icon files stay as they
        // are, and the entry is still written.
        if (auto const icon = window_icon_from_file(*app.icon_path); icon && icon->valid()) {
            int const size = theme_size_for(std::max(icon->width, icon->height));
            // One size only: an older one of another size would shadow the new icon.
            for (int const other : theme_sizes) {
                if (other != size) {
                    TRY(remove_file(icon_path(app.app_id, other)));
                }
            }
            auto const png = TRY(encode_png(resized(*icon, size)));
            TRY(write_if_changed(icon_path(app.app_id, size), png));
        }
    }
    AppLauncherEntry const entry { app.app_id, app.name, m_executable,
        desktop_categories(manifest_categories(app.manifest_snapshot)) };
    return write_if_changed(entry_path(app.app_id), app_desktop_entry_text(entry));
}

Result<void> AppLaunchers::remove(std::string const& app_id) const
{
    if (!is_app_id(app_id)) {
        return Error::invalid("invalid app id: " + app_id);
    }
    TRY(remove_file(entry_path(app_id)));
    // The size in use is not recorded, so each theme size is tried.
    for (int const size : theme_sizes) {
        TRY(remove_file(icon_path(app_id, size)));
    }
    return {};
}

Result<void> AppLaunchers::sync(std::vector<AppRecord> const& installed) const
{
    Result<void> outcome;
    // Remembers only the first failure. Later ones are dropped, but the loops keep running.
    auto keep = [&](Result<void> step) {
        if (!step && outcome) {
            outcome = std::move(step);
        }
    };
    auto const is_installed = [&](std::string const& id) {
        return std::any_of(installed.begin(), installed.end(), [&](AppRecord const& app) { return app.app_id == id; });
    };
    // A folder that cannot be opened sets `ec` and gives an empty range, so a data directory
    // without launchers needs no special case.
    std::error_code ec;
    for (auto const& file : fs::directory_iterator(m_data_home / "applications", ec)) {
        if (auto const id = app_of(file.path().filename().string(), ".desktop"); id && !is_installed(*id)) {
            keep(remove(*id));
        }
    }
    // Catches icons whose entry is already gone. The id passed to icon_path has no effect, because
    // parent_path drops the file name and leaves the folder.
    for (int const size : theme_sizes) {
        std::error_code ignored;
        for (auto const& file : fs::directory_iterator(icon_path("0000000000000000", size).parent_path(), ignored)) {
            if (auto const id = app_of(file.path().filename().string(), ".png"); id && !is_installed(*id)) {
                keep(remove(*id));
            }
        }
    }
    // Comes after the removals and covers unchanged apps too; files that already match are not
    // rewritten.
    for (auto const& app : installed) {
        keep(install(app));
    }
    return outcome;
}

Result<void> AppLaunchers::install_shell_entry() const
{
    TRY(write_if_changed(m_data_home / "applications" / "nimbrel.desktop", shell_desktop_entry_text(m_executable)));
    // The size must agree with the "256x256" folder below. It is also max_mark_size, so a larger
    // number here would still draw 256 pixels.
    auto const png = TRY(encode_png(render_mark(256)));
    return write_if_changed(m_data_home / "icons" / "hicolor" / "256x256" / "apps" / "nimbrel.png", png);
}

}
