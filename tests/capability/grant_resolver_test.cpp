/*
 * Resolves directory grants into open directories, then exercises the sandboxed file operations
 * that run below such a directory. The first fixture lays out a Data Root beside an external
 * folder and feeds a table of good and broken grants to the resolver; the second opens one
 * directory as the grant and plants links in and around it. A resolved call yields a directory
 * handle plus a normalised relative path, so the two halves meet at that handle: the resolver
 * decides which directory is opened, the sandbox what can be reached from it. Error codes are
 * checked exactly, because they tell an escape, a missing entry and a refused grant apart.
 */
#include "capability/grant_resolver.h"
#include "platform/posix/sandbox_walk.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

namespace nimbrel {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// gtest builds a new fixture object for each test, so a test may add grants or rearrange the tree
// without affecting the next one.
class GrantResolver : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(data_root / "apps" / "a1" / "data" / "sub");
        std::filesystem::create_directories(data_root / "shared" / "music");
        std::filesystem::create_directories(root / "picked");
        // A regular file where grants expect a directory. The grant `file` names it directly, and
        // a later test puts a grant one level below it.
        write_file(data_root / "shared" / "plain-file", "x");
        // The first three grants resolve; the others are each broken in one way. `absolute` and
        // `climb` both lead to the real `picked` folder, so refusing them cannot be put down to a
        // missing directory: from `Data Root/shared`, the first `..` reaches the Data Root, the
        // second its parent, and `picked` exists there. The targets of `gone` and `ext-moved` are
        // not created.
        grants = {
            { "own", "a1", "a1", "apps/a1/data", "rw", "own", "data_root", {} },
            { "music", "a1", "music", "shared/music", "ro", "request", "data_root", {} },
            { "picked", "a1", "picked", "", "rw", "external", "external", (root / "picked").string() },
            { "gone", "a1", "gone", "shared/gone", "rw", "request", "data_root", {} },
            { "file", "a1", "file", "shared/plain-file", "rw", "request", "data_root", {} },
            { "absolute", "a1", "abs", (root / "picked").string(), "rw", "request", "data_root", {} },
            { "climb", "a1", "climb", "shared/../../picked", "rw", "request", "data_root", {} },
            { "ext-nopath", "a1", "x", "", "rw", "external", "external", {} },
            { "ext-empty", "a1", "x", "", "rw", "external", "external", "" },
            { "ext-moved", "a1", "x", "", "rw", "external", "external", (root / "moved").string() },
        };
    }

    // Reads `grants` at the time of the call, so a grant pushed inside a test body is seen.
    Result<ResolvedGrant> resolve(Json const& args) { return resolve_grant(grants, data_root, args); }

    // Must stay declared before `data_root`, whose initialiser uses it; members are initialised in
    // declaration order.
    TempDir root;
    std::filesystem::path data_root = root / "Data Root";
    std::vector<DirGrant> grants;
};

TEST_F(GrantResolver, Failures)
{
    // Expected on the three failures of external grants and on no other case, not even `gone`,
    // whose Data Root directory is missing too.
    Json stale = { { "grant_stale", true } };
    struct Case {
        Json args;
        ErrorCode code;
        std::string message;
        // Left empty where the error must carry no data.
        std::optional<Json> data;
    };
    // The cases follow the stages of a call: the shape of `dir`, the lookup of its id, the rule
    // for `rel`, then the directory itself. `OWN` shows that ids are compared with case. `./.` is
    // refused because nothing is left of it once normalised, whereas a plainly empty `rel` is
    // accepted as the grant's directory. A missing directory gives `enoent`, but a file in its
    // place gives `eio`.
    std::vector<Case> cases {
        { Json::object(), ErrorCode::einval, "缺少 dir（目录授权的 grant_id）", {} },
        { { { "dir", 5 } }, ErrorCode::einval, "缺少 dir（目录授权的 grant_id）", {} },
        { Json::array(), ErrorCode::einval, "缺少 dir（目录授权的 grant_id）", {} },
        { { { "dir", "other-apps-grant" } }, ErrorCode::eperm, "未授权目录: other-apps-grant", {} },
        { { { "dir", "OWN" } }, ErrorCode::eperm, "未授权目录: OWN", {} },
        { { { "dir", "own" }, { "rel", "a/../b" } }, ErrorCode::einval, "不允许 .. 越界", {} },
        { { { "dir", "own" }, { "rel", "/etc/passwd" } }, ErrorCode::einval, "不允许绝对路径", {} },
        { { { "dir", "own" }, { "rel", "x/AUX.txt" } }, ErrorCode::einval, "不允许 Windows 保留名: AUX.txt", {} },
        { { { "dir", "own" }, { "rel", "./." } }, ErrorCode::einval, "路径不能为空", {} },
        // The rel rule runs before the grant's directory is looked at.
        { { { "dir", "gone" }, { "rel", ".." } }, ErrorCode::einval, "不允许 .. 越界", {} },
        { { { "dir", "ext-nopath" } }, ErrorCode::enoent, "外部目录授权缺少路径", stale },
        { { { "dir", "ext-empty" } }, ErrorCode::enoent, "外部目录授权缺少路径", stale },
        { { { "dir", "ext-moved" } }, ErrorCode::enoent, "外部目录不存在或不可访问（可能已移动/改名）", stale },
        { { { "dir", "absolute" } }, ErrorCode::eperm, "授权路径越出 Data Root", {} },
        { { { "dir", "climb" } }, ErrorCode::eperm, "授权路径越出 Data Root", {} },
        { { { "dir", "gone" } }, ErrorCode::enoent, "授权目录不存在: shared/gone", {} },
        { { { "dir", "file" } }, ErrorCode::eio, "打开授权目录失败: Not a directory", {} },
    };
    for (auto const& c : cases) {
        auto result = resolve(c.args);
        // ASSERT leaves the test here, so the error is not read from a result that succeeded.
        ASSERT_FALSE(result) << c.args.dump();
        EXPECT_EQ(result.error().code, c.code) << c.args.dump();
        EXPECT_EQ(result.error().message, c.message) << c.args.dump();
        EXPECT_EQ(result.error().data, c.data) << c.args.dump();
    }
}

TEST_F(GrantResolver, MissingParentOfDataRootGrantIsNotFound)
{
    // `plain-file` is a file, so the system reports "not a directory" for a path below it. That
    // has to come out as `enoent`, although the same condition on the grant's own last component,
    // as in the `file` case above, comes out as `eio`.
    grants.push_back({ "under-file", "a1", "u", "shared/plain-file/below", "rw", "request", "data_root", {} });
    auto result = resolve({ { "dir", "under-file" } });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::enoent);
    EXPECT_EQ(result.error().message, "授权目录不存在: shared/plain-file/below");
}

// Links that stay inside the Data Root, planted at the grant's directory or on the way to it: none
// is followed, through either lookup (by grant id or by the call's arguments).
TEST_F(GrantResolver, NoLinkAtAnyComponentOfADataRootGrant)
{
    // Gives the links below something real to lead to, so that following one could open another
    // app's data.
    std::filesystem::create_directories(data_root / "apps" / "a2" / "data");
    write_file(data_root / "apps" / "a2" / "data" / "mail.txt", "other app");
    write_file(data_root / "shell.db", "db");
    struct Case {
        std::string name;
        std::filesystem::path link;
        // Relative to the directory that holds the link, as symlink targets are: `../a2/data` seen
        // from `apps/a1` is `apps/a2/data`.
        std::filesystem::path target;
        // The grant whose way passes the link; the other one still opens.
        std::string hit;
    };
    // In the `apps to shared` case a followed link would end at `shared/a1/data`, which does not
    // exist. The expected `eperm`, instead of `enoent`, therefore shows that the link itself was
    // refused.
    std::vector<Case> const cases {
        { "data to another app's data", data_root / "apps" / "a1" / "data", "../a2/data", "own" },
        { "data to the Data Root", data_root / "apps" / "a1" / "data", "../..", "own" },
        { "app folder to another app's", data_root / "apps" / "a1", "a2", "own" },
        { "apps to shared", data_root / "apps", "shared", "own" },
        { "shared folder to the app's data", data_root / "shared" / "music", "../apps/a1/data", "music" },
    };
    for (auto const& c : cases) {
        // The real directory is parked outside the Data Root while the link takes its name.
        std::filesystem::rename(c.link, root / "away");
        std::filesystem::create_directory_symlink(c.target, c.link);
        for (std::string const dir : { "own", "music" }) {
            auto by_id = resolve_grant(grants, data_root, dir, std::nullopt);
            auto by_args = resolve({ { "dir", dir } });
            for (auto const* result : { &by_id, &by_args }) {
                if (dir == c.hit) {
                    ASSERT_FALSE(*result) << c.name;
                    EXPECT_EQ(result->error().code, ErrorCode::eperm) << c.name;
                    EXPECT_EQ(result->error().message, "授权路径越出 Data Root") << c.name;
                } else {
                    EXPECT_TRUE(*result) << c.name << " " << dir;
                }
            }
        }
        // The link has to go first: a directory cannot be renamed onto a symlink. `remove` deletes
        // the link and leaves its target, so the next case starts from the original tree.
        std::filesystem::remove(c.link);
        std::filesystem::rename(root / "away", c.link);
    }
}

TEST_F(GrantResolver, RelAbsentEmptyOrNotTextIsTheGrantDirectory)
{
    // A `rel` of the wrong type counts as absent, unlike `dir`, where a number is refused with
    // `einval`.
    for (Json args : { Json { { "dir", "own" } }, Json { { "dir", "own" }, { "rel", "" } },
             Json { { "dir", "own" }, { "rel", 3 } }, Json { { "dir", "own" }, { "rel", nullptr } } }) {
        auto result = resolve(args);
        ASSERT_TRUE(result) << args.dump() << ": " << result.error().message;
        EXPECT_EQ(result->rel, "") << args.dump();
        EXPECT_EQ(result->grant.grant_id, "own");
    }
}

TEST_F(GrantResolver, ResolvesToTheGrantsDirectoryWithANormalisedPath)
{
    struct Case {
        std::string dir;
        std::string rel;
        std::string expected_rel;
        std::filesystem::path expected_dir;
    };
    // The first literal holds two backslashes; they become separators and the run collapses,
    // giving `sub/file.txt`. In `./a//b/` the dot, the empty component and the trailing slash drop
    // out, giving `a/b`. None of these paths exists, so resolving checks the form of `rel` and
    // leaves its existence to the later operation.
    std::vector<Case> cases {
        { "own", "sub\\\\file.txt", "sub/file.txt", data_root / "apps" / "a1" / "data" },
        { "music", "./a//b/", "a/b", data_root / "shared" / "music" },
        { "picked", "x", "x", root / "picked" },
    };
    for (auto const& c : cases) {
        auto result = resolve({ { "dir", c.dir }, { "rel", c.rel } });
        ASSERT_TRUE(result) << c.dir << ": " << result.error().message;
        EXPECT_EQ(result->rel, c.expected_rel);
        // Compares the identity of the opened directory, not its name. Device and inode are both
        // needed, since inode numbers are unique only within one file system.
        struct stat opened { };
        struct stat expected { };
        ASSERT_EQ(::fstat(static_cast<int>(result->dir.handle().native()), &opened), 0);
        ASSERT_EQ(::stat(c.expected_dir.c_str(), &expected), 0);
        EXPECT_EQ(opened.st_ino, expected.st_ino) << c.dir;
        EXPECT_EQ(opened.st_dev, expected.st_dev) << c.dir;
    }
}

TEST(GrantChecks, RequireRelAndWritable)
{
    // `resolve_grant` lets an empty `rel` through as the grant's directory; this second check is
    // for calls that must not act on that directory itself.
    auto empty = require_rel("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, ErrorCode::einval);
    EXPECT_EQ(empty.error().message, "缺少 rel（该能力不允许作用于授权根）");
    EXPECT_TRUE(require_rel("a"));

    DirGrant grant;
    // Upper-case `RW` and an empty mode are refused just like `ro`, so an unknown mode does not
    // grant writing.
    for (auto mode : { "ro", "RW", "" }) {
        grant.mode = mode;
        auto refused = require_writable(grant);
        ASSERT_FALSE(refused) << mode;
        EXPECT_EQ(refused.error().code, ErrorCode::erofs);
        EXPECT_EQ(refused.error().message, "该目录为只读授权");
    }
    grant.mode = "rw";
    EXPECT_TRUE(require_writable(grant));
}

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root / "grant" / "inner");
        std::filesystem::create_directories(root / "outside");
        write_file(root / "outside" / "secret", "secret");
        write_file(root / "grant" / "inner" / "f", "12345");
        // `escape` and `link` lead out of the grant, one as a directory and one as a file; `alias`
        // is relative and stays inside.
        std::filesystem::create_directory_symlink(root / "outside", root / "grant" / "escape");
        std::filesystem::create_symlink(root / "outside" / "secret", root / "grant" / "link");
        std::filesystem::create_directory_symlink("inner", root / "grant" / "alias");
        int fd = ::open((root / "grant").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        // A fatal failure in `SetUp` makes gtest skip the test body, which would otherwise
        // dereference an empty `dir`.
        ASSERT_GE(fd, 0);
        dir.emplace(os::File(fd));
    }

    TempDir root;
    // Optional because it can be built only after `SetUp` has created and opened the directory.
    std::optional<SandboxDir> dir;
};

TEST_F(Sandbox, StaysBelowTheGrant)
{
    auto st = dir->lstat("inner/f");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, 5u);
    EXPECT_TRUE(dir->lstat("")->is_directory());
    // A link inside the grant that stays inside may be walked through.
    EXPECT_TRUE(dir->lstat("alias/f"));

    // A link on the way, a link at the end, a `..` and an absolute path all give `EXDEV`, which
    // keeps an escape distinct from the `ENOENT` of a name that is merely missing.
    EXPECT_EQ(dir->lstat("escape/secret").error(), EXDEV);
    EXPECT_EQ(dir->open_file("escape/secret", os::FileOpen::read).error(), EXDEV);
    EXPECT_EQ(dir->open_file("link", os::FileOpen::read).error(), EXDEV);
    EXPECT_EQ(dir->open_file("../outside/secret", os::FileOpen::read).error(), EXDEV);
    EXPECT_EQ(dir->open_file("/etc/passwd", os::FileOpen::read).error(), EXDEV);
    EXPECT_EQ(dir->lstat("missing").error(), ENOENT);

    // The last component is described, not followed.
    auto link = dir->lstat("link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind, os::EntryKind::symlink);
}

// Calls the component walk directly, so it is exercised even where the kernel offers openat2. It
// is stricter than the lookups above: `alias/f`, which `lstat` accepts, is refused here.
TEST_F(Sandbox, WalkWithoutOpenat2RefusesEveryLink)
{
    using sandbox_detail::open_by_components;
    // Only borrowed: the descriptor still belongs to `dir`, which must outlive these calls.
    int const base = static_cast<int>(dir->handle().native());
    auto file = open_by_components(base, "inner/f", O_RDONLY, 0);
    ASSERT_TRUE(file);
    struct stat st { };
    ASSERT_EQ(::fstat(static_cast<int>(file->native()), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(open_by_components(base, "", O_RDONLY | O_DIRECTORY, 0));

    struct Case {
        std::string rel;
        int error;
    };
    // A link on the way gives `ENOTDIR` and a link at the end `ELOOP`, as Linux reports for a
    // no-follow open with and without `O_DIRECTORY`. Code that tells these errors apart must
    // expect both for links.
    for (auto const& c : std::vector<Case> {
             { "escape/secret", ENOTDIR },
             { "link", ELOOP },
             { "alias/f", ENOTDIR },
             { "inner/../../outside/secret", EXDEV },
             { "/etc/passwd", EXDEV },
             { "inner/missing", ENOENT },
         }) {
        auto refused = open_by_components(base, c.rel, O_RDONLY, 0);
        ASSERT_FALSE(refused) << c.rel;
        EXPECT_EQ(refused.error(), c.error) << c.rel;
    }
}

TEST_F(Sandbox, UnlinkRemovesOnlyWhatIsInside)
{
    EXPECT_EQ(dir->unlink_file("escape/secret").error(), EXDEV);
    EXPECT_EQ(read_file(root / "outside" / "secret"), "secret");
    // An empty path names the grant's directory itself, which must not be removable this way.
    EXPECT_EQ(dir->unlink_file("").error(), EINVAL);
    EXPECT_EQ(dir->unlink_file("inner").error(), EISDIR);

    // Removing a link that points outside is allowed, because the link is an entry of the grant;
    // the file it points to must survive.
    ASSERT_TRUE(dir->unlink_file("link"));
    // `symlink_status` looks at the entry itself; a plain `exists` would follow the link and
    // report on its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "grant" / "link")));
    EXPECT_EQ(read_file(root / "outside" / "secret"), "secret");
    ASSERT_TRUE(dir->unlink_file("inner/f"));
    EXPECT_FALSE(std::filesystem::exists(root / "grant" / "inner" / "f"));
}

// The download's own walk creates what is missing but takes no link, not even one that stays
// inside; its last step moves entries within one directory.
TEST_F(Sandbox, CreatingWalkAndEntryMoves)
{
    // Neither `new` nor `deeper` exists yet, so both levels have to be made.
    auto made = dir->open_dir_creating("new/deeper");
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(std::filesystem::is_directory(root / "grant" / "new" / "deeper"));
    EXPECT_FALSE(dir->open_dir_creating("alias/x"));
    EXPECT_FALSE(dir->open_dir_creating("escape/x"));
    // A refusal alone is not enough: neither link's target may have gained an `x`.
    EXPECT_FALSE(std::filesystem::exists(root / "outside" / "x"));
    EXPECT_FALSE(std::filesystem::exists(root / "grant" / "inner" / "x"));

    auto file = made->open_file("a", os::FileOpen::create_truncate);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(os::write_all(*file, std::string_view("body")));
    file->close();
    write_file(root / "grant" / "new" / "deeper" / "z", "other");

    struct Step {
        char const* what;
        os::SysResult<void> result;
        int error; // 0: success
    };
    auto const& d = *made;
    // Each operation runs while this braced list is built, strictly left to right, before the loop
    // checks the first result. The order matters: `b` must exist before the second link can
    // collide, `z` keeps `b` from replacing it, `b` then becomes `c`, and `z` finally replaces
    // `c`. Reordering the rows changes the expected errors.
    for (auto const& step : {
             Step { "link a b", d.link("a", "b"), 0 },
             Step { "link a b again", d.link("a", "b"), EEXIST },
             Step { "rename b over z, refusing", d.rename_no_replace("b", "z"), EEXIST },
             Step { "rename b to c, refusing", d.rename_no_replace("b", "c"), 0 },
             Step { "rename z over c", d.rename("z", "c"), 0 },
             Step { "link out of the directory", d.link("a", "../a"), EINVAL },
         }) {
        if (step.error == 0) {
            EXPECT_TRUE(step.result) << step.what << ": " << step.result.error();
        } else {
            ASSERT_FALSE(step.result) << step.what;
            EXPECT_EQ(step.result.error(), step.error) << step.what;
        }
    }
    // `c` was a second name for this file until `z` replaced it; losing one hard link leaves the
    // content under `a` intact.
    EXPECT_EQ(read_file(root / "grant" / "new" / "deeper" / "a"), "body");
    EXPECT_EQ(read_file(root / "grant" / "new" / "deeper" / "c"), "other");
    EXPECT_FALSE(std::filesystem::exists(root / "grant" / "new" / "deeper" / "b"));
    EXPECT_FALSE(std::filesystem::exists(root / "grant" / "new" / "deeper" / "z"));
    auto info = d.lstat("a");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_regular());
    EXPECT_EQ(info->size, 4u);
}

}
}
