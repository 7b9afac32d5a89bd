/*
 * Exercises the two ways an app gains a directory grant: asking for a named shared directory, and
 * picking a host folder in a dialog. The first is one call; the second is split into a begin step
 * that checks arguments and a finish step that checks again once the user has answered. Tests look
 * at the answer, the stored grants, the audit records and the disk together, because a refusal
 * must leave no new grant behind and a repeated request must come back to the existing one.
 */
#include "capability/capability_fixture.h"
#include "capability/dir_capabilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace nimbrel {
namespace {

using capability_testing::CapabilityFixture;
using capability_testing::expect_error;

class DirRequest : public CapabilityFixture {
protected:
    // A new context is built per request, so one test can speak for several apps against the same
    // store.
    Result<Json> request(Json const& args, std::string app = "a1")
    {
        auto ctx = context(std::move(app));
        return fs_dir_request(ctx, args);
    }
};

TEST_F(DirRequest, RefusesBadSlugs)
{
    struct Case {
        Json args;
        std::string message;
    };
    // A slug of the wrong type counts as missing. "../x" falls to the character rule, since
    // neither dot nor slash is allowed, and 49 characters is one past the upper bound of 48.
    for (auto const& c : std::vector<Case> {
             { Json::object(), "缺少 slug" },
             { { { "slug", 3 } }, "缺少 slug" },
             { { { "slug", "a b" } }, "目录名仅允许字母、数字、- 和 _" },
             { { { "slug", "../x" } }, "目录名仅允许字母、数字、- 和 _" },
             { { { "slug", "NUL" } }, "目录名为系统保留名" },
             { { { "slug", std::string(49, 'a') } }, "目录名长度须在 1-48 之间" },
         }) {
        expect_error(request(c.args), ErrorCode::einval, c.message, to_compact(c.args));
    }
    // Refused slugs leave no trace in the audit log.
    EXPECT_TRUE(audit_records().empty());
}

TEST_F(DirRequest, CreatesOneDirectorySharedByAppsAndReusesTheGrant)
{
    // Surrounding spaces are trimmed before the slug becomes label and directory name, so " photos
    // " and "photos" meet in one grant.
    auto first = request({ { "slug", " photos " }, { "mode", "ro" } });
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)["label"], "photos");
    EXPECT_EQ((*first)["mode"], "ro");
    EXPECT_TRUE(std::filesystem::is_directory(data_root / "shared" / "photos"));

    // The same app again: the first grant, with the mode it was made with.
    auto again = request({ { "slug", "photos" }, { "mode", "rw" } });
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    // Another app: its own grant on the same directory; "RO" is not "ro".
    auto other = request({ { "slug", "photos" }, { "mode", "RO" } }, "a2");
    ASSERT_TRUE(other);
    EXPECT_NE((*other)["grant_id"], (*first)["grant_id"]);
    // An unrecognised mode falls back to rw here, whereas a folder pick rejects the same "RO" with
    // einval.
    EXPECT_EQ((*other)["mode"], "rw");
    auto stored = store->get_grant((*other)["grant_id"].get<std::string>());
    // Two checks are needed: the lookup itself may fail, or it may succeed and find no grant.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->rel_path, "shared/photos");
    EXPECT_EQ((*stored)->source, "request");

    // The app's own data grant carries the app id as its label.
    auto own_label = request({ { "slug", "a1" } });
    ASSERT_TRUE(own_label);
    EXPECT_EQ((*own_label)["grant_id"], "own");

    auto records = audit_records();
    // Four requests succeeded but two grants were made. Reusing photos and finding the own grant
    // add no record.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["event"], "dir.request");
    EXPECT_EQ(records[0]["detail"],
        (Json { { "grant_id", (*first)["grant_id"] }, { "rel_path", "shared/photos" }, { "mode", "ro" } }));
    EXPECT_EQ(records[1]["app_id"], "a2");
}

TEST_F(DirRequest, SharedDirectoryIsMadeBelowTheDataRootOnly)
{
    // `shared` swapped for a link to the outside: nothing is created there and no grant is stored.
    std::filesystem::rename(data_root / "shared", root / "shared-away");
    // The rename above has to come first, because a link cannot be created over an existing name.
    std::filesystem::create_directory_symlink(root / "outside", data_root / "shared");
    expect_error(request({ { "slug", "docs" } }), ErrorCode::eio, "创建目录失败: 路径越出授权目录", "linked shared");
    EXPECT_FALSE(std::filesystem::exists(root / "outside" / "docs"));
    // A grant stored before the directory was made would be found by label on the next request, so
    // its absence matters as much as the error.
    EXPECT_FALSE(*store->get_grant_by_label("a1", "docs"));
}

TEST_F(DirRequest, SharedDirectoriesArePrivateWhateverTheUmask)
{
    // A permissive umask must not leak into the Data Root; `shared` itself is made again too.
    std::filesystem::remove_all(data_root / "shared");
    // With 022 a plain 0777 mkdir would give 0755, so the 0700 expected below cannot come from the
    // umask. The mask is process-wide and is put back before an assertion can leave the test.
    mode_t old = ::umask(022);
    auto made = request({ { "slug", "notes" } });
    ::umask(old);
    ASSERT_TRUE(made) << made.error().message;
    for (auto const& dir : { data_root / "shared", data_root / "shared" / "notes" }) {
        struct stat st { };
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so a stray
        // special bit fails too.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
}

class FolderPick : public CapabilityFixture {
protected:
    void SetUp() override
    {
        // The base setup must run first, since the store and root used below come from it. The
        // permission is granted up front because finishing a pick checks for it.
        CapabilityFixture::SetUp();
        ASSERT_TRUE(store->set_permission("a1", "fs.dir.external", PermissionChange::grant));
        std::filesystem::create_directories(root / "Music");
    }

    CapabilityCall pick_call(Json args, std::string app = "a1")
    {
        return { std::move(app), "main", "r1", std::move(args) };
    }

    // No folder means the user cancelled; open tells whether the requesting window is still there
    // when the dialog answers.
    Result<Json> finish(FolderPickRequest const& request, std::optional<std::filesystem::path> folder, bool open = true)
    {
        auto ctx = context(request.app_id);
        return finish_folder_pick(ctx, request, folder, open);
    }
};

TEST_F(FolderPick, BeginReadsModeAndLabelAndRefusesASecondPickOfTheSameApp)
{
    auto plain = begin_folder_pick(std::nullopt, pick_call(Json::object()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->mode, "ro");
    EXPECT_EQ(plain->label, "外部目录");
    EXPECT_EQ(plain->request_id, "r1");

    auto given = begin_folder_pick(std::nullopt, pick_call({ { "mode", "rw" }, { "label", "歌" } }));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->mode, "rw");
    EXPECT_EQ(given->label, "歌");

    auto bad = begin_folder_pick(std::nullopt, pick_call({ { "mode", "RO" } }));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ErrorCode::einval);
    EXPECT_EQ(bad.error().message, "mode 只能是 ro / rw: RO");

    // The first argument is the pick already in progress. It blocks a new one when both belong to
    // the same app.
    auto busy = begin_folder_pick(*plain, pick_call(Json::object()));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, ErrorCode::ebusy);
    EXPECT_EQ(busy.error().message, "已有进行中的目录选择，请先完成或取消");
    // Another app's open dialog is no reason to wait.
    EXPECT_TRUE(begin_folder_pick(*plain, pick_call(Json::object(), "a2")));
}

TEST_F(FolderPick, CancelAndClosedWindow)
{
    auto request = *begin_folder_pick(std::nullopt, pick_call(Json::object()));
    // Cancelling gives the same answer whether or not the window is still open.
    for (bool open : { true, false }) {
        auto cancelled = finish(request, std::nullopt, open);
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(*cancelled, (Json { { "cancelled", true } }));
    }
    expect_error(finish(request, root / "Music", false), ErrorCode::eauth, "窗口已关闭，目录授权未生效", "gone");
    auto records = audit_records();
    // Two cancels and one closed window make three records, so index 2 is the folder that was
    // chosen too late.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["event"], "dir.pick.cancel");
    EXPECT_EQ(records[0]["detail"], (Json { { "reason", "user-cancel" } }));
    EXPECT_EQ(records[2]["detail"], (Json { { "reason", "session-gone" } }));
    // Three is the number of grants the app starts with, so nothing was added.
    EXPECT_EQ(store->list_grants("a1")->size(), 3u);
}

TEST_F(FolderPick, ChecksAgainWhenTheDialogCloses)
{
    auto request = *begin_folder_pick(std::nullopt, pick_call({ { "mode", "rw" } }));
    expect_error(finish(request, root / "nowhere"), ErrorCode::enoent, "所选目录不存在或不可访问", "missing");
    testing_support::write_file(root / "file", "x");
    expect_error(finish(request, root / "file"), ErrorCode::enoent, "所选目录不存在或不可访问", "file");
    // The pick began while the permission was held. Music exists, so the error below can come from
    // the revocation alone.
    ASSERT_TRUE(store->set_permission("a1", "fs.dir.external", PermissionChange::revoke));
    expect_error(finish(request, root / "Music"), ErrorCode::eperm, "缺少权限: fs.dir.external", "revoked");
    EXPECT_EQ(store->list_grants("a1")->size(), 3u);
}

TEST_F(FolderPick, SameFolderIsTheSameGrant)
{
    // An empty label is replaced by the folder's own name, here "Music".
    auto request = *begin_folder_pick(std::nullopt, pick_call({ { "mode", "rw" }, { "label", "" } }));
    auto first = finish(request, root / "Music");
    ASSERT_TRUE(first) << first.error().message;
    // The canonical form is compared because the temporary root may itself be reached through a
    // link.
    auto real = std::filesystem::canonical(root / "Music").string();
    EXPECT_EQ((*first)["cancelled"], false);
    EXPECT_EQ((*first)["label"], "Music");
    EXPECT_EQ((*first)["mode"], "rw");
    EXPECT_EQ((*first)["root_kind"], "external");
    EXPECT_EQ((*first)["display_path"], real);

    // Again, read-only this time and through a link to the same folder: the first grant as it was.
    std::filesystem::create_directory_symlink(root / "Music", root / "via-link");
    auto ro_request = *begin_folder_pick(std::nullopt, pick_call({ { "label", "歌" } }));
    // The link resolves to the same real folder, so id and mode come from the first grant although
    // this request defaults to ro. The answer carries the label of the new request.
    auto second = finish(ro_request, root / "via-link");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["grant_id"], (*first)["grant_id"]);
    EXPECT_EQ((*second)["mode"], "rw");
    EXPECT_EQ((*second)["label"], "歌");

    auto records = audit_records();
    // Returning the existing grant is not audited a second time.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "dir.pick");
    EXPECT_EQ(records[0]["detail"],
        (Json { { "grant_id", (*first)["grant_id"] }, { "root_kind", "external" }, { "host_root", real },
            { "mode", "rw" } }));

    // The new grant works for the file capabilities, and the listing hides its path.
    testing_support::write_file(root / "Music" / "a.txt", "la");
    auto grant_id = (*first)["grant_id"].get<std::string>();
    auto read = call("fs.read", { { "dir", grant_id }, { "rel", "a.txt" } });
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["data"], "la");
    auto dirs = call("fs.dirs", Json::object());
    EXPECT_EQ(to_compact(*dirs).find(real), std::string::npos);
}

}
}
