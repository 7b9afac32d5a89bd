#include "os/file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Bytes that differ from one offset to the next, so a piece written or read at the wrong place shows.
std::string patterned(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    }
    return bytes;
}

struct Pipe {
    os::File read;
    os::File write;
};

Pipe make_pipe()
{
#ifdef _WIN32
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 4096));
    return { os::File(reinterpret_cast<os::NativeHandle>(read)), os::File(reinterpret_cast<os::NativeHandle>(write)) };
#else
    int ends[2] = { -1, -1 };
    EXPECT_EQ(::pipe(ends), 0);
    return { os::File(ends[0]), os::File(ends[1]) };
#endif
}

std::string read_to_end(os::File const& file)
{
    std::string bytes;
    char buffer[8192];
    for (;;) {
#ifdef _WIN32
        DWORD got = 0;
        if (!::ReadFile(reinterpret_cast<HANDLE>(file.native()), buffer, sizeof buffer, &got, nullptr) || got == 0) {
            return bytes;
        }
#else
        auto got = ::read(static_cast<int>(file.native()), buffer, sizeof buffer);
        if (got <= 0) {
            return bytes;
        }
#endif
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// A pipe takes a few kilobytes per write, so a large write arrives in many short writes; all of
// them must go out, in order.
TEST(OsFile, WriteAllCompletesShortWritesIntoAPipe)
{
    auto pipe = make_pipe();
    std::string received;
    std::thread reader([&] { received = read_to_end(pipe.read); });
    auto const sent = patterned(3 * 1024 * 1024 + 17);
    auto written = os::write_all(pipe.write, sent);
    pipe.write.close();
    reader.join();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST(OsFile, PositionalWritesAndReadsLeaveThePositionAlone)
{
    TempDir dir;
    auto file = os::open_file(dir / "data.bin", os::FileOpen::create_truncate);
    ASSERT_TRUE(file) << file.error();
    auto const body = patterned(200'000);
    ASSERT_TRUE(os::write_all(*file, std::string_view(body).substr(0, 1000)));
    // Written after the end and before it, out of order, as the ranges of a download arrive.
    ASSERT_TRUE(os::pwrite_all(*file, std::string_view(body).substr(150'000), 150'000));
    ASSERT_TRUE(os::pwrite_all(*file, std::string_view(body).substr(1000, 149'000), 1000));
    // The sequential writes go on where they left off.
    ASSERT_TRUE(os::write_all(*file, std::string_view(body).substr(1000, 10)));

    struct Case {
        std::uint64_t offset;
        std::size_t want;
        std::size_t expected;
    };
    for (auto const& c : {
             Case { 0, body.size(), body.size() },
             Case { 123'456, 1000, 1000 },
             Case { 199'990, 100, 10 }, // the file ends first
             Case { 200'000, 10, 0 },
             Case { 500'000, 10, 0 },
         }) {
        std::string buffer(c.want, '\0');
        auto got = os::pread_all(*file, buffer, c.offset);
        ASSERT_TRUE(got) << c.offset;
        EXPECT_EQ(*got, c.expected) << c.offset;
        EXPECT_TRUE(buffer.substr(0, *got) == body.substr(std::min<std::size_t>(c.offset, body.size()), c.expected))
            << c.offset;
    }
    file->close();
    EXPECT_TRUE(read_file(dir / "data.bin") == body);
}

TEST(OsFile, SeekResizeAndPreallocate)
{
    TempDir dir;
    auto file = os::open_file(dir / "data.bin", os::FileOpen::create_truncate);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(os::preallocate(*file, 1 << 20));
    EXPECT_EQ(os::file_info(*file)->size, 1u << 20);
    ASSERT_TRUE(os::resize(*file, 10));
    ASSERT_TRUE(os::seek(*file, 4));
    ASSERT_TRUE(os::write_all(*file, std::string_view("abcdefgh")));
    ASSERT_TRUE(os::sync(*file));
    EXPECT_EQ(os::file_info(*file)->size, 12u);
    file->close();
    EXPECT_EQ(read_file(dir / "data.bin"), std::string(4, '\0') + "abcdefgh");
}

TEST(OsFile, OpenModesAndInfo)
{
    TempDir dir;
    write_file(dir / "kept.txt", "kept");
    auto const before = std::chrono::system_clock::now() - std::chrono::minutes(1);

    // Reading an existing file; a missing one is ENOENT in every mode but creation.
    auto reading = os::open_file(dir / "kept.txt", os::FileOpen::read);
    ASSERT_TRUE(reading) << reading.error();
    auto info = os::file_info(*reading);
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->is_regular());
    EXPECT_EQ(info->size, 4u);
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(info->modified_ns)));
    EXPECT_GT(modified, before);
    EXPECT_NE(info->permissions & 0600, 0u);
    EXPECT_EQ(os::open_file(dir / "missing", os::FileOpen::read).error(), ENOENT);
    EXPECT_EQ(os::open_file(dir / "missing", os::FileOpen::read_write).error(), ENOENT);

    // Read and write keeps the content; create_truncate empties it.
    auto both = os::open_file(dir / "kept.txt", os::FileOpen::read_write);
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(os::file_info(*both)->size, 4u);
    auto emptied = os::open_file(dir / "kept.txt", os::FileOpen::create_truncate);
    ASSERT_TRUE(emptied) << emptied.error();
    EXPECT_EQ(os::file_info(*emptied)->size, 0u);

    // A moved-from handle owns nothing; closing twice is harmless.
    os::File moved = std::move(*emptied);
    EXPECT_FALSE(emptied->valid());
    EXPECT_EQ(moved.close(), 0);
    EXPECT_EQ(moved.close(), 0);
}

#ifndef _WIN32
// Windows creates links only with a privilege the tests do not have.
TEST(OsFile, WritingModesRefuseALinkInPlaceOfTheFile)
{
    TempDir dir;
    write_file(dir / "target.txt", "target");
    fs::create_symlink(dir / "target.txt", dir / "link.txt");
    EXPECT_EQ(os::open_file(dir / "link.txt", os::FileOpen::read_write).error(), ELOOP);
    EXPECT_EQ(os::open_file(dir / "link.txt", os::FileOpen::create_truncate).error(), ELOOP);
    EXPECT_EQ(read_file(dir / "target.txt"), "target");
    // Reading follows it.
    auto reading = os::open_file(dir / "link.txt", os::FileOpen::read);
    ASSERT_TRUE(reading) << reading.error();
    EXPECT_EQ(os::file_info(*reading)->size, 6u);
}
#endif

}
}
