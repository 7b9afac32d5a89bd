/*
 * Runs the file capabilities against real files, links, a pipe and resource limits, then looks at
 * the disk directly to confirm what each call did or left alone. Three grants of one app carry the
 * tests: "own" is writable below the Data Root, "music" is read-only below it, and "picked" is a
 * writable folder outside it. Calls mostly go through the fixture in one step; one test splits
 * them into preparing and running, which must give the same answers. Error codes and full messages
 * are compared, so a change of wording breaks these tests as well.
 */
#include "capability/capability_fixture.h"
#include "support/resource_limit.h"
#include "util/hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

namespace nimbrel {
namespace {

using capability_testing::CapabilityFixture;
using capability_testing::expect_error;
using testing_support::read_file;
using testing_support::write_file;

class FileCapabilities : public CapabilityFixture { };

// The file has to exist before it can be resized. Growing it fills it with zero bytes, which are
// valid UTF-8, so a large file can be read as text without writing its content.
void make_sized_file(std::filesystem::path const& path, std::uintmax_t size)
{
    write_file(path, "");
    std::filesystem::resize_file(path, size);
}

// Matches on the prefix alone and looks at one directory level. That is wider than the exact name
// pattern of temporary files, so an oddly named leftover is caught too.
std::vector<std::string> leftover_temp_files(std::filesystem::path const& dir)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(".nimbrel-")) {
            names.push_back(name);
        }
    }
    return names;
}

// Links planted inside a grant: to /etc, to a sibling grant of the same app, to a directory and
// a file outside the Data Root. None may be read, listed, written or removed through.
TEST_F(FileCapabilities, LinksLeavingTheGrantAreRefused)
{
    std::filesystem::create_directory_symlink("/etc", own() / "etc");
    std::filesystem::create_directory_symlink(data_root / "shared" / "music", own() / "sibling");
    std::filesystem::create_directory_symlink(root / "outside", own() / "out");
    std::filesystem::create_symlink(root / "outside" / "secret", own() / "secret-link");
    // The app holds a grant on this directory as well, yet reaching it through "own" must fail: a
    // path is confined to the grant it names, not to everything the app may access.
    write_file(data_root / "shared" / "music" / "song.txt", "la");

    struct Case {
        std::string capability;
        Json args;
        ErrorCode code;
        std::string message;
    };
    // The rows fall into three kinds. Paths that leave through a link give eio, with a prefix that
    // depends on the capability; a grant the app lacks gives eperm; and paths refused for their
    // spelling, such as "..", a leading slash, a drive letter or a colon, give einval.
    std::vector<Case> cases {
        { "fs.read", { { "dir", "own" }, { "rel", "etc/hostname" } }, ErrorCode::eio, "路径越出授权目录" },
        { "fs.read", { { "dir", "own" }, { "rel", "sibling/song.txt" } }, ErrorCode::eio, "路径越出授权目录" },
        { "fs.read", { { "dir", "own" }, { "rel", "secret-link" } }, ErrorCode::eio, "路径越出授权目录" },
        { "fs.readRange", { { "dir", "own" }, { "rel", "out/secret" }, { "len", 3 } }, ErrorCode::eio,
            "路径越出授权目录" },
        { "fs.list", { { "dir", "own" }, { "rel", "etc" } }, ErrorCode::eio, "读取目录失败: 路径越出授权目录" },
        { "fs.list", { { "dir", "own" }, { "rel", "sibling" } }, ErrorCode::eio, "读取目录失败: 路径越出授权目录" },
        { "fs.write", { { "dir", "own" }, { "rel", "out/new" }, { "data", "x" } }, ErrorCode::eio,
            "写入失败: 路径越出授权目录" },
        { "fs.write", { { "dir", "own" }, { "rel", "sibling/song.txt" }, { "data", "x" } }, ErrorCode::eio,
            "写入失败: 路径越出授权目录" },
        { "fs.mkdir", { { "dir", "own" }, { "rel", "out/made" } }, ErrorCode::eio, "创建目录失败: 路径越出授权目录" },
        { "fs.remove", { { "dir", "own" }, { "rel", "out/secret" } }, ErrorCode::eio, "路径越出授权目录" },
        { "fs.read", { { "dir", "own2" }, { "rel", "x" } }, ErrorCode::eperm, "未授权目录: own2" },
        { "fs.list", { { "dir", "own" }, { "rel", "../a2/data" } }, ErrorCode::einval, "不允许 .. 越界" },
        { "fs.read", { { "dir", "own" }, { "rel", "/etc/passwd" } }, ErrorCode::einval, "不允许绝对路径" },
        { "fs.read", { { "dir", "own" }, { "rel", "C:/x" } }, ErrorCode::einval, "不允许盘符路径" },
        { "fs.read", { { "dir", "own" }, { "rel", "file:stream" } }, ErrorCode::einval, "不允许备用数据流(ADS)" },
    };
    for (auto const& c : cases) {
        expect_error(call(c.capability, c.args), c.code, c.message, c.capability + " " + to_compact(c.args));
    }
    // Stat does not report the escape as an error. It answers as for a missing file, so an app
    // learns nothing about what lies behind the link.
    auto stat = call("fs.stat", { { "dir", "own" }, { "rel", "etc/passwd" } });
    ASSERT_TRUE(stat);
    EXPECT_EQ(*stat, (Json { { "exists", false } }));

    // An error code does not prove that nothing happened, so the targets are read back and the
    // would-be new entries looked for.
    EXPECT_EQ(read_file(root / "outside" / "secret"), "secret");
    EXPECT_EQ(read_file(data_root / "shared" / "music" / "song.txt"), "la");
    EXPECT_FALSE(std::filesystem::exists(root / "outside" / "new"));
    EXPECT_FALSE(std::filesystem::exists(root / "outside" / "made"));

    // A link is removed as a link, never followed into its target.
    ASSERT_TRUE(call("fs.remove", { { "dir", "own" }, { "rel", "out" }, { "recursive", true } }));
    // symlink_status examines the link itself. A link left dangling by a deleted target would
    // therefore still count as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(own() / "out")));
    EXPECT_EQ(read_file(root / "outside" / "secret"), "secret");
}

// The grant's own directory swapped for a link after it was granted: the Data Root's handle keeps
// the resolution below the Data Root.
TEST_F(FileCapabilities, GrantDirectoryReplacedByALinkCannotEscape)
{
    struct Case {
        std::string dir;
        std::filesystem::path grant_dir;
        std::filesystem::path target;
    };
    for (auto const& c : std::vector<Case> {
             { "own", own(), "/" },
             { "music", data_root / "shared" / "music", root / "outside" },
         }) {
        // Each round moves the real directory aside and puts a link in its place, then undoes
        // both, so the next round starts from the original tree.
        std::filesystem::rename(c.grant_dir, root / "moved-away");
        std::filesystem::create_directory_symlink(c.target, c.grant_dir);
        expect_error(call("fs.list", { { "dir", c.dir } }), ErrorCode::eperm, "授权路径越出 Data Root", c.dir);
        // In the music round the link leads to a directory that does hold a file named secret, so
        // following it would succeed visibly.
        expect_error(call("fs.read", { { "dir", c.dir }, { "rel", "secret" } }), ErrorCode::eperm,
            "授权路径越出 Data Root", c.dir);
        // Removing a link leaves its target alone. It must be gone before the rename, because a
        // directory cannot be renamed over a link.
        std::filesystem::remove(c.grant_dir);
        std::filesystem::rename(root / "moved-away", c.grant_dir);
    }
    // The apps directory itself as the link.
    std::filesystem::rename(data_root / "apps", root / "apps-away");
    // Here the link leads to the very same app directories, so the content would be right. The
    // call is still refused, because the resolution passes outside the Data Root.
    std::filesystem::create_directory_symlink(root / "apps-away", data_root / "apps");
    expect_error(call("fs.list", { { "dir", "own" } }), ErrorCode::eperm, "授权路径越出 Data Root", "apps link");

    // A picked folder replaced by a link is treated as gone.
    std::filesystem::rename(root / "picked", root / "picked-away");
    std::filesystem::create_directory_symlink("/etc", root / "picked");
    auto result = call("fs.list", { { "dir", "picked" } });
    expect_error(result, ErrorCode::enoent, "外部目录不存在或不可访问（可能已移动/改名）", "picked link");
    // A missing file inside a grant is also enoent. This flag is what tells the caller that the
    // grant's folder itself is gone.
    EXPECT_EQ(result.error().data, (Json { { "grant_stale", true } }));
}

TEST_F(FileCapabilities, ListPutsDirectoriesFirstInByteOrder)
{
    write_file(own() / "b", "bb");
    write_file(own() / "B", "B");
    write_file(own() / "a", "");
    // The byte 0xff never occurs in UTF-8 and cannot be put into JSON as it is, so the listing
    // shows U+FFFD, the bytes EF BF BD, in its place.
    write_file(own() / std::string("\xff-bad"), "x");
    std::filesystem::create_directories(own() / "z");
    std::filesystem::create_directories(own() / "A" / "inner");
    std::filesystem::create_directory_symlink("/etc", own() / "etc");

    auto listed = call("fs.list", { { "dir", "own" } });
    ASSERT_TRUE(listed) << listed.error().message;
    std::vector<std::pair<std::string, bool>> order;
    for (auto const& item : (*listed)["items"]) {
        order.emplace_back(item["name"], item["is_dir"]);
    }
    // Byte order puts "B" (0x42) before "a" (0x61), with no locale or case folding. "z" still
    // comes before "B" because directories are sorted ahead of everything else.
    std::vector<std::pair<std::string, bool>> want {
        { "A", true },
        { "z", true },
        { "B", false },
        { "a", false },
        { "b", false },
        // The link leads out: listed, but as neither directory nor sized.
        { "etc", false },
        { "\xEF\xBF\xBD-bad", false },
    };
    EXPECT_EQ(order, want);
    auto const& items = (*listed)["items"];
    // Index 4 is "b", which holds two bytes; index 5 is the link to /etc, whose size is given as
    // 0.
    EXPECT_EQ(items[4]["size"], 2);
    EXPECT_EQ(items[5]["size"], 0);

    auto empty = call("fs.list", { { "dir", "own" }, { "rel", "z" } });
    ASSERT_TRUE(empty);
    // An empty directory gives an empty array, not null and not a missing key.
    EXPECT_EQ(*empty, (Json { { "items", Json::array() } }));

    expect_error(call("fs.list", { { "dir", "own" }, { "rel", "missing" } }), ErrorCode::enoent,
        "读取目录失败：目录不存在", "missing");
    expect_error(
        call("fs.list", { { "dir", "own" }, { "rel", "b" } }), ErrorCode::eio, "读取目录失败: Not a directory", "file");
}

// What a crash mid-write leaves (".nimbrel-<16 hex>.tmp" beside the target) is never listed; those
// from before this run go at the directory's next listing or write, one of this run (a write in
// progress) stays. Names that merely look alike are the app's own.
TEST_F(FileCapabilities, TemporaryFilesOfWritesAreHiddenAndStaleOnesRemoved)
{
    // The age of a file is what separates a leftover of an earlier run from a write in progress,
    // so an hour back stands for an earlier run.
    auto const hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // The time is set after the content, since writing would move it to now again.
    auto plant = [&](std::filesystem::path const& path, bool stale) {
        write_file(path, std::string(1000, 'p'));
        if (stale) {
            std::filesystem::last_write_time(path, hour_ago);
        }
    };
    // The last two fields are expectations: whether the listing of the grant shows the name, and
    // whether the file is still on disk at the end.
    struct Planted {
        std::string rel;
        bool stale;
        bool listed;
        bool kept;
    };
    // Exactly 16 lowercase hex digits make a temporary name. Uppercase digits, 15 digits or a word
    // do not, so those files are listed and kept however old they are. The second row has the
    // right form but is fresh, so it is hidden and kept.
    std::vector<Planted> const planted {
        { ".nimbrel-0123456789abcdef.tmp", true, false, false },
        { ".nimbrel-fedcba9876543210.tmp", false, false, true },
        { ".nimbrel-0123456789ABCDEF.tmp", true, true, true },
        { ".nimbrel-0123456789abcde.tmp", true, true, true },
        { ".nimbrel-notes.tmp", true, true, true },
        { "sub/.nimbrel-00000000ffffffff.tmp", true, false, false },
    };
    std::filesystem::create_directories(own() / "sub");
    for (auto const& p : planted) {
        plant(own() / p.rel, p.stale);
    }

    auto listed = call("fs.list", { { "dir", "own" } });
    ASSERT_TRUE(listed) << listed.error().message;
    std::set<std::string> names;
    for (auto const& item : (*listed)["items"]) {
        names.insert(item["name"].get<std::string>());
    }
    // A write into the subdirectory clears it without listing it.
    ASSERT_TRUE(call("fs.write", { { "dir", "own" }, { "rel", "sub/new.txt" }, { "data", "x" } }));
    for (auto const& p : planted) {
        // The listing covers direct children, so names below sub could not appear in it and are
        // checked on disk alone.
        if (!p.rel.starts_with("sub/")) {
            EXPECT_EQ(names.contains(p.rel), p.listed) << p.rel;
        }
        EXPECT_EQ(std::filesystem::exists(own() / p.rel), p.kept) << p.rel;
    }
    EXPECT_TRUE(names.contains("sub"));
    // Being empty also shows that the write which did the clearing left no temporary file of its
    // own.
    EXPECT_EQ(leftover_temp_files(own() / "sub"), std::vector<std::string> {});

    // A read-only grant hides them too, but is not changed.
    auto const music = data_root / "shared" / "music";
    // This is the same stale name that was deleted from "own", so the difference below comes from
    // the read-only mode.
    plant(music / ".nimbrel-0123456789abcdef.tmp", true);
    auto in_music = call("fs.list", { { "dir", "music" } });
    ASSERT_TRUE(in_music) << in_music.error().message;
    EXPECT_EQ((*in_music)["items"], Json::array());
    EXPECT_TRUE(std::filesystem::exists(music / ".nimbrel-0123456789abcdef.tmp"));
}

TEST_F(FileCapabilities, StatDescribesTheGrantAndItsFiles)
{
    write_file(own() / "f.txt", "12345");
    // Without rel the grant's root is described. Read, write and remove refuse a missing rel
    // instead.
    auto dir = call("fs.stat", { { "dir", "own" } });
    ASSERT_TRUE(dir);
    EXPECT_EQ((*dir)["exists"], true);
    EXPECT_EQ((*dir)["is_dir"], true);

    // The expected time is taken from the file system. Nanoseconds are cut, not rounded, to
    // milliseconds: 1 s and 999999999 ns give 1999.
    struct stat st { };
    ASSERT_EQ(::stat((own() / "f.txt").c_str(), &st), 0);
    auto file = call("fs.stat", { { "dir", "own" }, { "rel", "f.txt" } });
    ASSERT_TRUE(file);
    EXPECT_EQ(*file,
        (Json { { "exists", true }, { "is_dir", false }, { "size", 5 },
            { "modified_ms", st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000 } }));

    // The second path goes through a regular file. Reading such a path is an eio error, but stat
    // folds it into "does not exist".
    for (auto rel : { "missing", "f.txt/below" }) {
        auto gone = call("fs.stat", { { "dir", "own" }, { "rel", rel } });
        ASSERT_TRUE(gone);
        EXPECT_EQ(*gone, (Json { { "exists", false } })) << rel;
    }
}

TEST_F(FileCapabilities, ReadChecksArgumentsAndTarget)
{
    write_file(own() / "text.txt", "héllo");
    // The length is given because the content has a zero byte; without it the string would end
    // after the first byte.
    write_file(own() / "bin", std::string("\xff\x00\x01", 3));
    std::filesystem::create_directories(own() / "d");
    // A named pipe nobody writes to must not hold the caller.
    ASSERT_EQ(::mkfifo((own() / "pipe").c_str(), 0600), 0);

    auto text = call("fs.read", { { "dir", "own" }, { "rel", "text.txt" } });
    ASSERT_TRUE(text);
    // The size counts bytes, not characters: é takes two in UTF-8, so five letters give 6.
    EXPECT_EQ(*text, (Json { { "encoding", "utf8" }, { "data", "héllo" }, { "size", 6 } }));
    auto bin = call("fs.read", { { "dir", "own" }, { "rel", "bin" }, { "encoding", "base64" } });
    ASSERT_TRUE(bin);
    EXPECT_EQ(*bin, (Json { { "encoding", "base64" }, { "data", "/wAB" }, { "size", 3 } }));

    struct Case {
        Json args;
        ErrorCode code;
        std::string message;
    };
    // The file refused here as UTF-8 was just read as base64, so the content decides, not the
    // file. The pipe fails with the system's text for seeking on something that has no position,
    // which also shows that the call returned without a writer.
    for (auto const& c :
        std::vector<Case> {
            { { { "dir", "own" } }, ErrorCode::einval, "缺少 rel（该能力不允许作用于授权根）" },
            { { { "dir", "own" }, { "rel", "bin" } }, ErrorCode::einval, "文件不是合法 UTF-8，请使用 encoding=base64" },
            { { { "dir", "own" }, { "rel", "bin" }, { "encoding", "latin1" } }, ErrorCode::einval,
                "不支持的 encoding: latin1（仅 utf8 / base64）" },
            { { { "dir", "own" }, { "rel", "missing" } }, ErrorCode::enoent, "文件不存在" },
            { { { "dir", "own" }, { "rel", "d" } }, ErrorCode::einval, "目标是目录，不能读取为文件" },
            { { { "dir", "own" }, { "rel", "text.txt/x" } }, ErrorCode::eio, "Not a directory" },
            { { { "dir", "own" }, { "rel", "pipe" } }, ErrorCode::eio, "Illegal seek" },
        }) {
        expect_error(call("fs.read", c.args), c.code, c.message, to_compact(c.args));
    }
}

TEST_F(FileCapabilities, ReadLimitIsExactly32MiB)
{
    make_sized_file(own() / "limit", max_read_size);
    // One byte more than the limit; together with the file above this pins the comparison to
    // "greater than".
    make_sized_file(own() / "over", max_read_size + 1);
    auto read = call("fs.read", { { "dir", "own" }, { "rel", "limit" } });
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ((*read)["size"], max_read_size);
    // get_ref looks at the string in place, which avoids a second 32 MiB copy. Each zero byte is
    // one byte of UTF-8, so the length equals the file size.
    EXPECT_EQ((*read)["data"].get_ref<std::string const&>().size(), max_read_size);
    expect_error(call("fs.read", { { "dir", "own" }, { "rel", "over" }, { "encoding", "base64" } }),
        ErrorCode::etoolarge, "文件超过 32MB 上限", "over");
}

TEST_F(FileCapabilities, ReadRange)
{
    write_file(own() / "f", "0123456789");
    // The file is ten bytes longer than one range may be, so a read of the full range is not
    // shortened by the end of the file.
    make_sized_file(own() / "big", max_range_read + 10);
    struct Case {
        Json args;
        Json expected;
    };
    // Offset 2 and length 3 pick "234", which is MjM0 in base64. A missing offset means 0, and a
    // length of 100 is cut to the 10 bytes there are. An offset equal to the size is a valid read
    // of nothing, so a caller can read on until len is 0.
    for (auto const& c : std::vector<Case> {
             { { { "rel", "f" }, { "offset", 2 }, { "len", 3 } },
                 { { "offset", 2 }, { "len", 3 }, { "size", 10 }, { "encoding", "base64" }, { "data", "MjM0" } } },
             { { { "rel", "f" }, { "len", 100 } },
                 { { "offset", 0 }, { "len", 10 }, { "size", 10 }, { "encoding", "base64" },
                     { "data", base64_encode("0123456789") } } },
             { { { "rel", "f" }, { "offset", 10 }, { "len", 1 } },
                 { { "offset", 10 }, { "len", 0 }, { "size", 10 }, { "encoding", "base64" }, { "data", "" } } },
         }) {
        // The rows are const and leave out dir, so it is added to a copy.
        Json args = c.args;
        args["dir"] = "own";
        auto result = call("fs.readRange", args);
        ASSERT_TRUE(result) << to_compact(args) << ": " << result.error().message;
        EXPECT_EQ(*result, c.expected) << to_compact(args);
    }
    auto full = call("fs.readRange", { { "dir", "own" }, { "rel", "big" }, { "len", max_range_read } });
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)["len"], max_range_read);

    struct Failure {
        Json args;
        ErrorCode code;
        std::string message;
    };
    // A missing len, a string and a fraction get the same answer as 0, with no conversion
    // attempted. One byte over the range limit is etoolarge, not einval, so the caller can tell a
    // wrong type from a request to split up.
    for (auto const& c : std::vector<Failure> {
             { { { "rel", "f" }, { "len", 0 } }, ErrorCode::einval, "len 必须是大于 0 的整数" },
             { { { "rel", "f" } }, ErrorCode::einval, "len 必须是大于 0 的整数" },
             { { { "rel", "f" }, { "len", "3" } }, ErrorCode::einval, "len 必须是大于 0 的整数" },
             { { { "rel", "f" }, { "len", 1.5 } }, ErrorCode::einval, "len 必须是大于 0 的整数" },
             { { { "rel", "f" }, { "offset", -1 }, { "len", 1 } }, ErrorCode::einval, "offset 必须是非负整数" },
             { { { "rel", "f" }, { "offset", "1" }, { "len", 1 } }, ErrorCode::einval, "offset 必须是非负整数" },
             { { { "rel", "f" }, { "len", max_range_read + 1 } }, ErrorCode::etoolarge, "单次读取超过 4MB 上限" },
             { { { "rel", "nope" }, { "len", 1 } }, ErrorCode::enoent, "文件不存在" },
         }) {
        Json args = c.args;
        args["dir"] = "own";
        expect_error(call("fs.readRange", args), c.code, c.message, to_compact(args));
    }
}

TEST_F(FileCapabilities, WriteChecksModeBeforeArgumentsAndCreatesParents)
{
    // The call lacks data as well, and erofs wins. Checking the grant's mode first spares a
    // read-only caller from mending arguments for a write that can never happen.
    expect_error(call("fs.write", { { "dir", "music" }, { "rel", "x" } }), ErrorCode::erofs, "该目录为只读授权", "ro");
    expect_error(call("fs.write", { { "dir", "own" }, { "rel", "x" } }), ErrorCode::einval, "缺少 data", "no data");
    expect_error(call("fs.write", { { "dir", "own" }, { "data", "x" } }), ErrorCode::einval,
        "缺少 rel（该能力不允许作用于授权根）", "root");
    expect_error(call("fs.write", { { "dir", "own" }, { "rel", "x" }, { "data", "@@" }, { "encoding", "base64" } }),
        ErrorCode::einval, "base64 解码失败: invalid base64", "bad base64");

    // The blank and the line break around the base64 text are ignored. The size returned is that
    // of the three decoded bytes, not of the text, and both parent directories are made on the
    // way.
    auto written = call(
        "fs.write", { { "dir", "own" }, { "rel", "one/two/f.bin" }, { "data", " /wAB\n" }, { "encoding", "base64" } });
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, (Json { { "size", 3 } }));
    EXPECT_EQ(read_file(own() / "one" / "two" / "f.bin"), std::string("\xff\x00\x01", 3));

    // Overwriting keeps the file's read and write bits; new content is never executable.
    struct ModeCase {
        mode_t before;
        mode_t after;
    };
    // The result is the old mode and 0666: 0755 becomes 0644, and 02711 becomes 0600, losing
    // setgid and the execute bits. 0601 shows that a lone execute bit for others goes too.
    for (auto [before, after] : { ModeCase { 0640, 0640 }, ModeCase { 0755, 0644 }, ModeCase { 0700, 0600 },
             ModeCase { 04755, 0644 }, ModeCase { 02711, 0600 }, ModeCase { 0601, 0600 } }) {
        // The mode is set again in each round because the write before it has already changed it.
        // chmod ignores the umask, so the starting value is exact.
        ASSERT_EQ(::chmod((own() / "one" / "two" / "f.bin").c_str(), before), 0);
        ASSERT_TRUE(call("fs.write", { { "dir", "own" }, { "rel", "one/two/f.bin" }, { "data", "new" } }));
        EXPECT_EQ(read_file(own() / "one" / "two" / "f.bin"), "new");
        struct stat st { };
        ASSERT_EQ(::stat((own() / "one" / "two" / "f.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, after) << std::oct << before;
    }

    expect_error(call("fs.write", { { "dir", "own" }, { "rel", "one" }, { "data", "x" } }), ErrorCode::eio,
        "写入失败: Is a directory", "directory");
    // This covers every write above that went into the directory, not just the last one.
    EXPECT_TRUE(leftover_temp_files(own() / "one" / "two").empty());
}

TEST_F(FileCapabilities, WriteLimitIsExactly32MiB)
{
    ASSERT_TRUE(
        call("fs.write", { { "dir", "own" }, { "rel", "limit" }, { "data", std::string(max_write_size, 'a') } }));
    EXPECT_EQ(std::filesystem::file_size(own() / "limit"), max_write_size);
    expect_error(
        call("fs.write", { { "dir", "own" }, { "rel", "over" }, { "data", std::string(max_write_size + 1, 'a') } }),
        ErrorCode::etoolarge, "写入超过 32MB 上限", "over");
    // An oversized write is refused without leaving an empty or partial file under the name.
    EXPECT_FALSE(std::filesystem::exists(own() / "over"));
}

// A write that fails half way (here: the file size limit) leaves the old file as it was and no
// temporary file behind.
TEST_F(FileCapabilities, FailedWriteKeepsTheOldFile)
{
    write_file(own() / "keep.txt", "old content");
    // Declared outside the block so that the answer outlives the limit.
    Result<Json> result = Json();
    {
        // The 2 MiB of data cross the 1 MiB limit part way, so some bytes are written before the
        // failure. The limit applies to the whole process and ends with the block, before the
        // checks run.
        testing_support::ResourceLimit small(RLIMIT_FSIZE, 1024 * 1024);
        result = call(
            "fs.write", { { "dir", "own" }, { "rel", "keep.txt" }, { "data", std::string(2 * 1024 * 1024, 'x') } });
    }
    expect_error(result, ErrorCode::eio, "写入失败: File too large", "half way");
    EXPECT_EQ(read_file(own() / "keep.txt"), "old content");
    EXPECT_TRUE(leftover_temp_files(own()).empty());
}

TEST_F(FileCapabilities, MkdirAndRemove)
{
    ASSERT_TRUE(call("fs.mkdir", { { "dir", "own" }, { "rel", "a/b/c" } }));
    EXPECT_TRUE(std::filesystem::is_directory(own() / "a" / "b" / "c"));
    // Making a directory that exists is a success, so callers need not check first.
    EXPECT_EQ(*call("fs.mkdir", { { "dir", "own" }, { "rel", "a/b" } }), (Json { { "ok", true } }));
    write_file(own() / "file", "x");
    expect_error(call("fs.mkdir", { { "dir", "own" }, { "rel", "file/sub" } }), ErrorCode::eio,
        "创建目录失败: Not a directory", "under a file");
    expect_error(call("fs.mkdir", { { "dir", "music" }, { "rel", "x" } }), ErrorCode::erofs, "该目录为只读授权", "ro");

    // A link to the outside deep in the tree goes with the tree, its target stays.
    std::filesystem::create_directory_symlink(root / "outside", own() / "a" / "b" / "out");
    // Recursion needs the JSON value true. Null stands here for leaving the argument out; false,
    // the string "true" and the number 1 are all taken as no, so a loosely typed argument cannot
    // delete a tree.
    for (Json recursive : { Json(nullptr), Json(false), Json("true"), Json(1) }) {
        Json args = { { "dir", "own" }, { "rel", "a" } };
        if (!recursive.is_null()) {
            args["recursive"] = recursive;
        }
        expect_error(call("fs.remove", args), ErrorCode::eio, "删除目录失败: Directory not empty", to_compact(args));
    }
    ASSERT_TRUE(call("fs.remove", { { "dir", "own" }, { "rel", "a" }, { "recursive", true } }));
    EXPECT_FALSE(std::filesystem::exists(own() / "a"));
    EXPECT_EQ(read_file(root / "outside" / "secret"), "secret");

    ASSERT_TRUE(call("fs.remove", { { "dir", "own" }, { "rel", "file" } }));
    EXPECT_FALSE(std::filesystem::exists(own() / "file"));
    // Unlike mkdir, remove is not repeatable: a second call reports enoent.
    expect_error(call("fs.remove", { { "dir", "own" }, { "rel", "file" } }), ErrorCode::enoent, "目标不存在", "gone");
    expect_error(
        call("fs.remove", { { "dir", "own" } }), ErrorCode::einval, "缺少 rel（该能力不允许作用于授权根）", "root");
    // A remove without rel must not be read as "remove the grant itself".
    EXPECT_TRUE(std::filesystem::is_directory(own()));
}

// The two halves of a disk call answer what the one-step call answers; the second half may run
// later, and then fails for a grant revoked in between instead of touching its directory.
TEST_F(FileCapabilities, PreparedWorkAnswersAsTheCallDoes)
{
    auto ctx = context();
    // Preparing returns a callable, and nothing has been asked of it until it is invoked. Errors
    // found while preparing, such as an unknown grant, are also delivered by that later call, so a
    // caller handles them in one place.
    auto write = prepare_file_work(
        ctx, "fs.write", { { "dir", "own" }, { "rel", "p/a.txt" }, { "data", "aGk=" }, { "encoding", "base64" } });
    // "aGk=" decodes to the two bytes of "hi".
    EXPECT_EQ(write(), (Json { { "size", 2 } }));
    EXPECT_EQ(read_file(own() / "p" / "a.txt"), "hi");
    auto read = prepare_file_work(ctx, "fs.read", { { "dir", "own" }, { "rel", "p/a.txt" } });
    auto const in_two = read();
    auto const in_one = call("fs.read", { { "dir", "own" }, { "rel", "p/a.txt" } });
    ASSERT_TRUE(in_two && in_one);
    EXPECT_EQ(*in_two, *in_one);
    auto unknown = prepare_file_work(ctx, "fs.stat", { { "dir", "nope" } });
    expect_error(unknown(), ErrorCode::eperm, "未授权目录: nope", "unknown grant");
    // Arguments that are not an object are treated as an object with nothing in it, so the missing
    // dir is what gets reported.
    auto not_object = prepare_file_work(ctx, "fs.list", Json::array());
    expect_error(not_object(), ErrorCode::einval, "缺少 dir（目录授权的 grant_id）", "arguments not an object");

    // The last argument is asked whether a grant still holds. The store has not changed, so the
    // refusal comes from this answer alone.
    auto revoked = prepare_file_work(ctx, "fs.write", { { "dir", "own" }, { "rel", "late.txt" }, { "data", "x" } },
        [](std::string_view grant_id) { return grant_id != "own"; });
    expect_error(revoked(), ErrorCode::eperm, "未授权目录: own", "revoked since");
    // The file would exist if the question were asked after the write instead of before it.
    EXPECT_FALSE(std::filesystem::exists(own() / "late.txt"));
    EXPECT_TRUE(is_disk_file_call("fs.readRange"));
    // Both names start with "fs.", so the prefix does not tell which calls can be prepared as disk
    // work.
    EXPECT_FALSE(is_disk_file_call("fs.dirs"));
}

TEST_F(FileCapabilities, ListingsShowNoPaths)
{
    auto dirs = call("fs.dirs", Json::object());
    ASSERT_TRUE(dirs);
    // The whole answer is compared, so any added field, a path above all, fails the test. The
    // external grant is told apart by root_kind and source.
    EXPECT_EQ(*dirs,
        Json::parse(
            R"([{"grant_id":"own","label":"a1","mode":"rw","root_kind":"data_root","source":"own"},)"
            R"({"grant_id":"music","label":"music","mode":"ro","root_kind":"data_root","source":"request"},)"
            R"({"grant_id":"picked","label":"picked","mode":"rw","root_kind":"external","source":"external"}])"));

    // Permission, host and type are stored before the call because sys.info reports each of them.
    // The trailing 5 and 6 do not appear in its answer.
    ASSERT_TRUE(store->set_permission("a1", "fs.own", PermissionChange::grant));
    ASSERT_TRUE(store->approve_host({ "a1", "cdn.example", 443, "https", 5 }));
    ASSERT_TRUE(store->approve_type({ "a1", "audio", 6 }));
    auto info = call("sys.info", Json::object());
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ((*info)["dirs"], *dirs);
    // Searching the serialised text for the test root covers every nested field at once.
    EXPECT_EQ(to_compact(*info).find(root.path().string()), std::string::npos);
    EXPECT_EQ((*info)["shell_version"], "0.4.0");
    EXPECT_EQ((*info)["bridge_version"], "0.4");
    EXPECT_EQ((*info)["app_id"], "a1");
    EXPECT_EQ((*info)["origin"], "https://a.example");
    // fs.own shows up here because it was granted above, although the baseline list below names it
    // as well. The two lists are reported separately and not merged.
    EXPECT_EQ((*info)["granted_perms"], Json::array({ "fs.own" }));
    EXPECT_EQ((*info)["baseline_perms"], Json::array({ "window.render", "fs.own", "kv" }));
    EXPECT_EQ((*info)["caps"],
        Json::parse(R"([{"name":"sys.info","since":"0.1"},{"name":"fs.dirs","since":"0.1"},)"
                    R"({"name":"media.open","since":"0.2"}])"));
    EXPECT_EQ((*info)["net_hosts"], Json::parse(R"([{"host":"cdn.example","port":443,"scheme":"https"}])"));
    EXPECT_EQ((*info)["net_types"], Json::array({ "audio" }));

    // A name outside the known capabilities gives eunsupported, even with the usual "fs." prefix.
    expect_error(call("fs.nope", Json::object()), ErrorCode::eunsupported, "未知能力: fs.nope", "unknown");
}

}
}
