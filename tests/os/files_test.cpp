/*
 * Exercises the file helpers on real files inside temporary directories: atomic writes and copies,
 * private folders and files, and appending up to a size cap. The tests write through os, then read
 * the bytes back with the support helpers and in several places list the directory, so a leftover
 * temporary file shows up as an extra name. The last two keep one AppendFile across a rename or a
 * deletion, to check that it follows the path and not the file it opened first.
 */
#include "os/files.h"
#include "support/platform_cases.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Lists one level only, with subfolders included by name. The names are sorted because
// directory_iterator promises no order, and the callers compare against fixed lists.
std::vector<std::string> names_in(fs::path const& directory)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(directory)) {
        // Taken as UTF-8 and copied byte by byte, so a non-ASCII name compares equal to the
        // literals here on Windows too, where paths are stored as wide characters.
        auto name = entry.path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    std::ranges::sort(names);
    return names;
}

TEST(OsFiles, WriteAtomicallyCreatesAndReplacesLeavingNoTemporaryFile)
{
    TempDir dir;
    for (auto const& name : { fs::path("plain.json"), fs::path(u8"配置 文件.json") }) {
        auto file = dir.path() / name;
        ASSERT_TRUE(os::write_file_atomically(file, "first"));
        EXPECT_EQ(read_file(file), "first");
        // A different length from the first write, so the comparison below would notice remains of
        // the old content or a cut-off end.
        ASSERT_TRUE(os::write_file_atomically(file, std::string(100000, 'x')));
        EXPECT_EQ(read_file(file), std::string(100000, 'x'));
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string> { "plain.json", "配置 文件.json" }))
        << "no temporary file is left behind";
}

// Longer than the 260 characters Windows allows a path without the "\\?\" prefix. (Wine does not
// enforce that limit, so under Wine this case passes either way; on Windows it guards the prefix.)
TEST(OsFiles, WriteAtomicallyAndCopyBeyondTheClassicPathLimit)
{
    TempDir dir;
    fs::path deep = dir.path();
    // Six names of 50 characters, each with a separator, add 306 characters to the temporary
    // directory's own path.
    for (int i = 0; i < 6; ++i) {
        deep /= std::string(50, static_cast<char>('a' + i));
    }
    ASSERT_TRUE(os::create_private_directories(deep));
    auto file = deep / "long.json";
    // Guards the premise of the test: with a shorter path the calls below would pass without
    // touching the limit.
    ASSERT_GT(file.native().size(), 300u);
    ASSERT_TRUE(os::write_file_atomically(file, "first"));
    ASSERT_TRUE(os::write_file_atomically(file, "second"));
    auto copied = os::copy_file_atomically(file, deep / "copy.json", os::Replace::no);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(*copied, 6u);
    EXPECT_EQ(os::append_to_file(deep / "copy.json", "+", 1 << 20), os::Appended::yes);
    // Copies back to a short path, so that read_file, which is not under test, need not open the
    // long one.
    auto back = os::copy_file_atomically(deep / "copy.json", dir / "back.json", os::Replace::no);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(read_file(dir / "back.json"), "second+");
}

TEST(OsFiles, WriteAtomicallyIntoMissingFolderFailsNamingThePath)
{
    TempDir dir;
    auto file = dir / "missing" / "file.json";
    auto written = os::write_file_atomically(file, "x");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find("file.json"), std::string::npos) << written.error().message;
    // The missing folder is not created on the way, and no temporary file is left in its parent.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(OsFiles, CopyAtomicallyReplacesOnlyWhenAsked)
{
    TempDir dir;
    write_file(dir / "from", "new content");
    write_file(dir / "to", "old");

    auto kept = os::copy_file_atomically(dir / "from", dir / "to", os::Replace::no);
    ASSERT_FALSE(kept);
    // The refusal is reported as eexist, and the next line shows that the target was not touched
    // before it.
    EXPECT_EQ(kept.error().code, ErrorCode::eexist);
    EXPECT_EQ(read_file(dir / "to"), "old");

    auto copied = os::copy_file_atomically(dir / "from", dir / "to", os::Replace::yes);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(*copied, 11u);
    EXPECT_EQ(read_file(dir / "to"), "new content");

    ASSERT_TRUE(os::copy_file_atomically(dir / "from", dir / "fresh", os::Replace::no));
    EXPECT_EQ(read_file(dir / "fresh"), "new content");
    // Listed after the refused copy as well as the two that worked, so none of them may leave a
    // temporary file.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string> { "fresh", "from", "to" }));
}

TEST(OsFiles, CreatePrivateDirectoriesAndFile)
{
    TempDir dir;
    auto nested = dir / "a" / "b" / "c";
    ASSERT_TRUE(os::create_private_directories(nested));
    ASSERT_TRUE(os::create_private_directories(nested)) << "existing folders are fine";
    EXPECT_TRUE(fs::is_directory(nested));

    ASSERT_TRUE(os::create_private_file(nested / "f"));
    // Gives the file content first, because an empty file could not show whether the second call
    // truncates it.
    write_file(nested / "f", "kept");
    ASSERT_TRUE(os::create_private_file(nested / "f"));
    EXPECT_EQ(read_file(nested / "f"), "kept") << "an existing file is left as it is";

    EXPECT_FALSE(os::create_private_directories(nested / "f" / "below")) << "a file stands in the way";
}

TEST(OsFiles, AppendStopsAtTheCap)
{
    TempDir dir;
    auto file = dir / "log";
    EXPECT_EQ(os::append_to_file(file, "one\n", 5), os::Appended::yes);
    EXPECT_EQ(os::append_to_file(file, "two\n", 5), os::Appended::yes);
    // The cap is compared with the size before the write. At 0 and at 4 bytes the file is below 5,
    // so both records go in whole and it grows to 8; only then is a record skipped. The file can
    // thus end up past the cap, but no record is cut.
    EXPECT_EQ(os::append_to_file(file, "three\n", 5), os::Appended::skipped_over_cap);
    EXPECT_EQ(read_file(file), "one\ntwo\n");
}

// A writer that keeps its file open must follow the name: after the file is renamed away (a log
// rotation) or deleted, records go to the file now at that name.
TEST(OsFiles, AppendFileFollowsTheNameAfterRotation)
{
    TempDir dir;
    auto file = dir / "audit.log";
    os::AppendFile writer;
    ASSERT_EQ(writer.append(file, "a\n", 1 << 20), os::Appended::yes);
    ASSERT_EQ(writer.append(file, "b\n", 1 << 20), os::Appended::yes);

    // The writer is still alive here. On Windows a rename under an open handle works only if that
    // handle shares delete access; fs::rename throws otherwise and fails the test.
    fs::rename(file, dir / "audit.log.1");
    ASSERT_EQ(writer.append(file, "c\n", 1 << 20), os::Appended::yes);
    EXPECT_EQ(read_file(dir / "audit.log.1"), "a\nb\n");
    EXPECT_EQ(read_file(file), "c\n");
}

TEST(OsFiles, AppendFileFollowsTheNameAfterDeletion)
{
    if (testing_support::running_under_wine()) {
        GTEST_SKIP() << "Wine keeps a deleted file's name, not marked pending delete, while a handle is open; "
                        "Windows (POSIX delete semantics, the default since Windows 10 1903) frees it at once";
    }
    TempDir dir;
    auto file = dir / "audit.log";
    os::AppendFile writer;
    ASSERT_EQ(writer.append(file, "d\n", 1 << 20), os::Appended::yes);
    fs::remove(file);
    // The name is gone by now, so this append has to create the file again. A record written
    // through the old handle would not be found by the read below.
    ASSERT_EQ(writer.append(file, "e\n", 1 << 20), os::Appended::yes);
    EXPECT_EQ(read_file(file), "e\n");
}

}
}
