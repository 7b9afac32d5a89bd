/*
 * Loads and saves the shell's configuration, derives its default locations from the environment
 * and lays out the Data Root. A load yields either the file's settings or the complete defaults,
 * and a damaged file is also copied aside; a save replaces the file as a whole or leaves the old
 * one. Tests that touch the disk work in temporary directories of their own. A few also change the
 * process-wide umask or file-size limit and must put it back before an assertion can end the test.
 */
#include "config/config.h"
#include "config/data_root.h"
#include "support/platform_cases.h"
#include "support/resource_limit.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <limits>

namespace nimbrel {
namespace {

using testing_support::read_file;
using testing_support::ResourceLimit;
using testing_support::TempDir;
using testing_support::write_file;

// The exact text a save must produce: two-space indent, fixed key order, whole numbers written
// with `.0`, no newline at the end. It also serves as the old content in the failed-write test.
constexpr char const* canonical = "{\n"
                                  "  \"data_root\": \"/data/root\",\n"
                                  "  \"panel\": {\n"
                                  "    \"width\": 400.0,\n"
                                  "    \"height\": 580.0,\n"
                                  "    \"theme\": \"dark\"\n"
                                  "  },\n"
                                  "  \"autostart\": true\n"
                                  "}";

// Uses EXPECT throughout, so one run reports every field that differs from its default.
void expect_defaults(ShellConfig const& config)
{
    EXPECT_FALSE(config.data_root.has_value());
    EXPECT_EQ(config.panel.width, 400);
    EXPECT_EQ(config.panel.height, 580);
    EXPECT_EQ(config.panel.theme, Theme::auto_);
    EXPECT_FALSE(config.autostart);
}

// One bad field discards everything: with the theme `blue`, the valid `data_root` of `/d` must be
// dropped as well, so damage does not lead to half-applied settings.
TEST(ConfigLoad, DamagedFilesGiveTheFullDefaults)
{
    struct Case {
        char const* name;
        std::string text;
    };
    // Duplicate keys count as damage at both levels, although many JSON parsers quietly keep the
    // last value. The byte `0xff` cannot occur in UTF-8.
    Case const cases[] = {
        { "theme blue", R"({"data_root":"/d","panel":{"theme":"blue"}})" },
        { "duplicate key", R"({"data_root":"/d","data_root":"/e"})" },
        { "duplicate nested key", R"({"data_root":"/d","panel":{"width":500,"width":600}})" },
        { "invalid utf-8", "{\"data_root\":\"/d\xff\"}" },
        { "malformed", R"({"data_root":"/d",)" },
        { "not an object", R"(["/d"])" },
        { "wrong type of data_root", R"({"data_root":5})" },
        { "wrong type of width", R"({"data_root":"/d","panel":{"width":"wide"}})" },
        { "wrong type of autostart", R"({"data_root":"/d","autostart":"yes"})" },
        { "panel not an object", R"({"data_root":"/d","panel":[]})" },
        { "empty file", "" },
    };
    for (auto const& c : cases) {
        // A new directory for each case, so a `.bad` copy from an earlier case cannot satisfy the
        // checks of the next.
        TempDir dir;
        write_file(dir / "config.json", c.text);
        SCOPED_TRACE(c.name);
        std::string note;
        expect_defaults(load_config(dir / "config.json", &note));
        EXPECT_EQ(read_file(dir / "config.json"), c.text) << "a damaged file is left in place";
        EXPECT_EQ(read_file(dir / "config.json.bad"), c.text) << "and a copy is kept for the user";
        EXPECT_EQ(note, (dir / "config.json").string() + " 无法读取，已保留为 " + (dir / "config.json.bad").string());
    }
    TempDir dir;
    // A missing file is the ordinary first start: defaults, but neither a note nor a copy.
    std::string note;
    expect_defaults(load_config(dir / "missing.json", &note));
    EXPECT_EQ(note, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.json.bad")) << "a missing file is not damaged";
}

TEST(ConfigLoad, TheDamagedCopySurvivesTheNextSaveAndOnlyTheNextFailureReplacesIt)
{
    TempDir dir;
    auto const file = dir / "config.json";
    auto const bad = dir / "config.json.bad";
    write_file(file, R"({"data_root":"/mnt/usb/NimbrelData","panel":{"theme":"blue"}})");
    expect_defaults(load_config(file));
    // After this save the `.bad` copy is the only place that still holds the old data root, so
    // saving must not touch it.
    ASSERT_TRUE(save_config(file, { .data_root = "/home/u/NimbrelData" }).has_value());
    EXPECT_EQ(read_file(bad), R"({"data_root":"/mnt/usb/NimbrelData","panel":{"theme":"blue"}})");

    EXPECT_EQ(*load_config(file).data_root, "/home/u/NimbrelData");
    EXPECT_EQ(read_file(bad), R"({"data_root":"/mnt/usb/NimbrelData","panel":{"theme":"blue"}})")
        << "a good load leaves the copy alone";

    // There is a single copy, so a new failure overwrites the earlier one.
    write_file(file, "{");
    expect_defaults(load_config(file));
    EXPECT_EQ(read_file(bad), "{");
}

// Unknown keys and absent fields are not damage: the width falls back to 400 on its own while the
// theme from the same object is kept. A known key with a wrong type, by contrast, fails the whole
// file.
TEST(ConfigLoad, ExtraKeysAndMissingFieldsAreTolerated)
{
    TempDir dir;
    write_file(dir / "config.json",
        R"({ "extra": {"x": 1}, "data_root": "/data/root", "panel": {"theme": "light", "more": true} })");
    auto config = load_config(dir / "config.json");
    ASSERT_TRUE(config.data_root.has_value());
    EXPECT_EQ(*config.data_root, "/data/root");
    EXPECT_EQ(config.panel.width, 400);
    EXPECT_EQ(config.panel.theme, Theme::light);

    ASSERT_TRUE(save_config(dir / "config.json", config).has_value());
    auto text = read_file(dir / "config.json");
    EXPECT_EQ(text.find("extra"), std::string::npos) << "the next save drops unknown keys";
    EXPECT_EQ(text.find("more"), std::string::npos);
}

TEST(ConfigSave, CanonicalPrettyFormRoundTrips)
{
    TempDir dir;
    ShellConfig config { .data_root = "/data/root", .panel = { 400, 580, Theme::dark }, .autostart = true };
    // `sub` does not exist yet; saving has to create it.
    ASSERT_TRUE(save_config(dir / "sub" / "config.json", config).has_value());
    EXPECT_EQ(read_file(dir / "sub" / "config.json"), canonical);

    auto loaded = load_config(dir / "sub" / "config.json");
    EXPECT_EQ(loaded.data_root, config.data_root);
    EXPECT_EQ(loaded.panel.theme, Theme::dark);
    EXPECT_TRUE(loaded.autostart);

    // An absent data root is written as an explicit `null`, not left out. The height is given as
    // the integer 600 but comes out as `600.0`, while 433.5 keeps its fraction.
    ShellConfig none { .data_root = std::nullopt, .panel = { 433.5, 600, Theme::auto_ }, .autostart = false };
    auto text = serialize_config(none);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"data_root\": null,"), std::string::npos);
    EXPECT_NE(text->find("\"width\": 433.5,"), std::string::npos);
    EXPECT_NE(text->find("\"height\": 600.0,"), std::string::npos);
}

TEST(ConfigSave, ReplacesTheFileAtomically)
{
    TempDir dir;
    auto file = dir / "config.json";
    // The old text differs in length and ends in blanks, so remains of it would show if the file
    // were overwritten in place.
    write_file(file, "{\"data_root\": \"/old\"}\n   ");
    ASSERT_TRUE(save_config(file, { .data_root = "/new" }).has_value());
    EXPECT_EQ(*load_config(file).data_root, "/new");
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(ConfigSave, FailedWriteKeepsTheOldFile)
{
    // A full disk, simulated by a file-size limit smaller than the new text: the write fails and
    // the old file must come through untouched.
    NIMBREL_SKIP_WITHOUT_FILE_SIZE_LIMIT();
    TempDir dir;
    auto file = dir / "config.json";
    write_file(file, canonical);
    // 16 bytes is less than the data root's value alone, so the write must fail. The limit applies
    // to every file the process writes, hence the restore before the checks below.
    ResourceLimit small(RLIMIT_FSIZE, 16);
    auto saved = save_config(file, { .data_root = "/a/much/longer/data/root/than/sixteen/bytes" });
    small.restore();

    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, ErrorCode::eio);
    // The path followed by the system's text for `EFBIG`.
    EXPECT_EQ(saved.error().message, file.string() + ": File too large");
    EXPECT_EQ(read_file(file), canonical);
    int entries = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1) << "the temporary file is removed";
}

TEST(ConfigSave, FileAndCreatedDirectoryAreOwnerOnly)
{
    NIMBREL_SKIP_WITHOUT_POSIX_MODES();
    TempDir dir;
    // Under a umask of 022, default creation gives 0644 for files and 0755 for directories, so the
    // owner-only modes expected below can only come from the code under test. The mask is
    // process-wide and is restored before the first ASSERT, which could leave the test early.
    auto const old_mask = ::umask(022);
    auto const file = dir / "made" / "Nimbrel" / "config.json";
    auto saved = save_config(file, { .data_root = "/d" });
    ::umask(old_mask);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(file).permissions(), perms::owner_read | perms::owner_write);
    EXPECT_EQ(std::filesystem::status(dir / "made" / "Nimbrel").permissions(), perms::owner_all);
    // Both directories that the save created are checked, not just the innermost.
    EXPECT_EQ(std::filesystem::status(dir / "made").permissions(), perms::owner_all);
}

TEST(ConfigSave, RefusesADataRootThatIsNotUnicode)
{
    TempDir dir;
#ifdef _WIN32
    std::filesystem::path const not_unicode(std::wstring(L"C:\\data\\") + wchar_t(0xd800)); // a lone surrogate
#else
    // POSIX paths are plain bytes, so this one is a legal path that JSON text, being Unicode,
    // cannot hold.
    std::filesystem::path const not_unicode("/data/\xff");
#endif
    auto saved = save_config(dir / "config.json", { .data_root = not_unicode });
    EXPECT_FALSE(saved.has_value());
    // The refusal must leave no file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST(PanelSize, Normalisation)
{
    struct Case {
        double in;
        double width;
        double height;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    // Positive finite values are clamped to 320–960 for width and 360–1200 for height: 100 becomes
    // 320 and 360, 5000 becomes 960 and 1200. Zero, negative and non-finite values are treated as
    // no size at all and give the defaults 400 and 580; even positive infinity goes there and not
    // to the maximum. 500.5 shows that fractions are not rounded.
    for (auto c : { Case { 100, 320, 360 }, Case { 5000, 960, 1200 }, Case { 0, 400, 580 }, Case { -1, 400, 580 },
             Case { nan, 400, 580 }, Case { inf, 400, 580 }, Case { -inf, 400, 580 }, Case { 2000, 960, 1200 },
             Case { 500.5, 500.5, 500.5 }, Case { 320, 320, 360 } }) {
        EXPECT_EQ(normalize_panel_width(c.in), c.width) << c.in;
        EXPECT_EQ(normalize_panel_height(c.in), c.height) << c.in;
    }
}

TEST(ConfigPaths, EnvironmentPrecedence)
{
    // The environment is passed in as a value, so the process's own variables play no part. With
    // `userprofile` set, it wins over both `xdg_config_home` and `home`, and it stands in for the
    // missing `appdata`.
    Environment env { .appdata = std::nullopt,
        .userprofile = "/home/u",
        .xdg_config_home = "/xdg",
        .home = "/home/h",
        .temp_dir = "/tmp" };
    EXPECT_EQ(config_file_path(env), "/home/u/AppData/Roaming/Nimbrel/config.json");
    EXPECT_EQ(default_data_root(env), "/home/u/NimbrelData");
    env.appdata = "/roaming";
    EXPECT_EQ(config_file_path(env), "/roaming/Nimbrel/config.json");
    env = { .appdata = std::nullopt,
        .userprofile = std::nullopt,
        .xdg_config_home = "/xdg",
        .home = "/home/h",
        .temp_dir = "/tmp" };
    EXPECT_EQ(config_directory(env), "/xdg/Nimbrel");
    EXPECT_EQ(default_data_root(env), "/home/h/NimbrelData");
    // Each reset uncovers the next fallback: `.config` under the home directory, and with no home
    // either, the temporary directory for both paths.
    env.xdg_config_home.reset();
    EXPECT_EQ(config_directory(env), "/home/h/.config/Nimbrel");
    env.home.reset();
    EXPECT_EQ(config_directory(env), "/tmp/Nimbrel");
    EXPECT_EQ(default_data_root(env), "/tmp/NimbrelData");
}

TEST(DataRootLayout, CreatesTheThreeDirectoriesAndReportsTheFirstFailure)
{
    TempDir dir;
    // Neither `nested` nor `root` exists, so the layout has to create the parents too.
    DataRoot root(dir / "nested" / "root");
    ASSERT_TRUE(root.lay_out().has_value());
    for (auto name : { "apps", "shared", "webview" }) {
        EXPECT_TRUE(std::filesystem::is_directory(root.path() / name)) << name;
    }

    TempDir blocked;
    // The directories are made in the order `apps`, `shared`, `webview`. A file in the second
    // place stops the work there: `apps` remains, nothing is rolled back, and `webview` is not
    // attempted.
    write_file(blocked / "shared", "a file where a directory belongs");
    DataRoot bad(blocked.path());
    auto result = bad.lay_out();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "初始化 Data Root 布局失败");
    // The outer error only says that the layout failed; the path and the system's reason are in
    // its cause, which must exist before it is dereferenced below.
    ASSERT_NE(result.error().cause, nullptr);
    EXPECT_NE(result.error().cause->message.find("shared"), std::string::npos);
    EXPECT_EQ(result.error().cause->message,
        (blocked / "shared").string() + ": "
            + testing_support::system_text(testing_support::SystemFailure::file_where_a_directory_belongs));
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "apps")) << "what was created before stays";
    EXPECT_FALSE(std::filesystem::exists(blocked / "webview"));
}

TEST(DataRootLayout, CreatedDirectoriesAreOwnerOnlyAndAPickedFolderKeepsItsMode)
{
    NIMBREL_SKIP_WITHOUT_POSIX_MODES();
    using std::filesystem::perms;
    TempDir dir;
    auto const old_mask = ::umask(022);
    auto const picked = dir / "picked";
    std::filesystem::create_directory(picked);
    // 0750 is neither what the umask would give nor owner-only, so any change to the picked
    // folder's mode would show. The directories made inside it must still be 0700.
    std::filesystem::permissions(picked, perms::owner_all | perms::group_read | perms::group_exec);
    auto laid = DataRoot(picked).lay_out();
    auto fresh = DataRoot(dir / "fresh").lay_out();
    ::umask(old_mask);
    ASSERT_TRUE(laid.has_value() && fresh.has_value());
    EXPECT_EQ(std::filesystem::status(picked).permissions(), perms::owner_all | perms::group_read | perms::group_exec);
    EXPECT_EQ(std::filesystem::status(dir / "fresh").permissions(), perms::owner_all);
    for (auto name : { "apps", "shared", "webview" }) {
        EXPECT_EQ(std::filesystem::status(picked / name).permissions(), perms::owner_all) << name;
    }
}

}
}
