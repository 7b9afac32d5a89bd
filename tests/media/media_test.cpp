/*
 * Exercises media handles without a network: a handle is opened for a file in an app's folder,
 * then requests are passed straight to the request handler and the response, stored handle and
 * audit records are checked. The fixture owns the clock that both opening and serving read, so
 * expiry is tested by moving a number instead of waiting. Opening, serving and closing share the
 * store in the data folder, which is why a grant deleted or a handle evicted by one call shows up
 * in the answer to the next. The last test runs requests on several threads against that same
 * store.
 */
#include "capability/capability_fixture.h"
#include "media/media_capabilities.h"
#include "media/media_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nimbrel {
namespace {

using capability_testing::CapabilityFixture;
using capability_testing::expect_error;
using testing_support::write_file;

// In milliseconds, 60 * 60 * 1000, the unit of the fixture's clock and of expires_at.
constexpr std::int64_t hour = 3'600'000;
// media_open appends the id directly to this, so it has to end in a slash. No test connects to it.
constexpr char base_url[] = "http://127.0.0.1:5/m/";

// The letters repeat every 26 bytes, so a slice read from a wrong offset differs unless it is off
// by a multiple of 26. Byte 900 is 'q', since 900 % 26 is 16.
std::string thousand_bytes()
{
    std::string bytes;
    for (int i = 0; i < 1000; ++i) {
        bytes += static_cast<char>('a' + i % 26);
    }
    return bytes;
}

// The body as a client would receive it, block by block.
std::optional<std::string> drain(MediaResponse& response)
{
    std::string out;
    // An answer without a body, such as a 416, drains to an empty string, which is different from
    // the nullopt of a failed read.
    if (!response.body) {
        return out;
    }
    // A size that does not divide 1000 makes a whole-file read end on a partial block: three reads
    // of 333 bytes, one of a single byte, then 0 for the end.
    std::uint8_t buffer[333];
    while (true) {
        auto got = response.body(buffer, sizeof buffer);
        // A negative count is a read failure. Bytes already collected are dropped, so a broken
        // body cannot compare equal to an expected string.
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return out;
        }
        out.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(got));
    }
}

class Media : public CapabilityFixture {
protected:
    void SetUp() override
    {
        CapabilityFixture::SetUp();
        // The upper-case extension is deliberate input: the type must still come out as
        // audio/mpeg.
        write_file(own() / "Song.MP3", thousand_bytes());
        clock_now = capability_testing::now;
    }

    // The app decides which folders can be named: "own" is opened here as a1 and "own2" as a2.
    Result<Json> open(Json args, std::string app = "a1")
    {
        auto ctx = context(std::move(app));
        return media_open(ctx, args, base_url, [this] { return clock_now.load(); });
    }

    // Each call creates a new handle, even for the same file; the eviction test depends on this.
    std::string open_song()
    {
        auto opened = open({ { "dir", "own" }, { "rel", "Song.MP3" } });
        EXPECT_TRUE(opened) << opened.error().message;
        return (*opened)["media_id"];
    }

    // Uses the same database and clock as open(), so a handle opened there is visible here.
    // Passing another app with a handle of a1 produces the mismatch case.
    MediaContext media_context(std::string app = "a1")
    {
        return { app, app == "a1" ? "https://a.example" : "https://b.example", data_root / "shell.db", data_root,
            &*audit, [this] { return clock_now.load(); } };
    }

    MediaResponse get(std::string const& path, std::optional<std::string> range = {}, std::string method = "GET",
        std::string app = "a1")
    {
        MediaRequest request { method, path, {} };
        if (range) {
            // The name is lower case here and "Range" in the streaming test below; both must be
            // recognised.
            request.headers.emplace_back("range", *range);
        }
        return handle_media_request(media_context(app), request);
    }

    // Keeps the order of the audit log, so a test can match denials by index to the requests it
    // made. Records of other events are left out.
    std::vector<Json> denials()
    {
        std::vector<Json> found;
        for (auto& record : audit_records()) {
            if (record["event"] == "media.deny") {
                found.push_back(record);
            }
        }
        return found;
    }

    // Atomic because the request threads of the last test read it through the context's clock
    // function.
    std::atomic<std::int64_t> clock_now { 0 };
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Compared as a whole vector, so the order of the entries matters as well as their values.
Headers const cors {
    { "Access-Control-Allow-Origin", "https://a.example" },
    { "Access-Control-Allow-Methods", "GET, HEAD, OPTIONS" },
    { "Access-Control-Allow-Headers", "Range, If-Range" },
    { "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges" },
    { "Vary", "Origin" },
};

// The first argument is taken by value, so the shared cors list stays unchanged while the copy
// grows.
Headers with(Headers headers, Headers const& more)
{
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

TEST_F(Media, OpenAnswersTheHandle)
{
    auto opened = open({ { "dir", "own" }, { "rel", "Song.MP3" } });
    ASSERT_TRUE(opened);
    auto id = (*opened)["media_id"].get<std::string>();
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(*opened,
        (Json { { "media_id", id }, { "url", std::string(base_url) + id }, { "mime", "audio/mpeg" }, { "size", 1000 },
            { "expires_at", capability_testing::now + 12 * hour }, { "origin", "https://a.example" } }));

    struct Case {
        std::string rel;
        std::string mime;
    };
    // Covers an unknown extension, no extension at all and upper case. The first two fall back to
    // application/octet-stream.
    for (auto const& c : std::vector<Case> { { "clip.webm", "audio/webm" }, { "notes.txt", "application/octet-stream" },
             { "noext", "application/octet-stream" }, { "a.JPEG", "image/jpeg" }, { "x.opus", "audio/ogg" },
             { "v.m4v", "video/mp4" } }) {
        EXPECT_EQ(media_mime_for(c.rel), c.mime) << c.rel;
    }

    std::filesystem::create_directories(own() / "dir");
    struct Failure {
        Json args;
        ErrorCode code;
        std::string message;
    };
    // The last case names a folder that a1 has no grant for, and is refused with EPERM although
    // x.mp3 was not created either: the missing grant is what gets reported.
    for (auto const& c : std::vector<Failure> {
             { { { "dir", "own" } }, ErrorCode::einval, "缺少 rel（media.open 需要文件路径）" },
             { { { "dir", "own" }, { "rel", "dir" } }, ErrorCode::einval, "目标是目录，不能作为媒体打开" },
             { { { "dir", "own" }, { "rel", "missing.mp3" } }, ErrorCode::enoent, "文件不存在" },
             { { { "dir", "own2" }, { "rel", "x.mp3" } }, ErrorCode::eperm, "未授权目录: own2" },
         }) {
        expect_error(open(c.args), c.code, c.message, to_compact(c.args));
    }
}

// The 1,000-byte table, through the whole handler.
TEST_F(Media, RangesOfAThousandByteFile)
{
    auto path = "/m/" + open_song();
    auto const bytes = thousand_bytes();
    struct Case {
        std::optional<std::string> range;
        int status;
        std::string body;
        std::optional<std::string> content_range;
    };
    // The suffix form counts from the end, so -100 of 1000 bytes starts at 1000 - 100 = 900. A
    // start at or past the size, or an end before the start, gives 416, while several ranges or an
    // unknown unit are ignored and the whole file is sent.
    for (auto const& c : std::vector<Case> {
             { "bytes=0-99", 206, bytes.substr(0, 100), "bytes 0-99/1000" },
             { "bytes=900-", 206, bytes.substr(900), "bytes 900-999/1000" },
             { "bytes=-100", 206, bytes.substr(900), "bytes 900-999/1000" },
             { "bytes=1000-", 416, "", "bytes */1000" },
             { "bytes=5-2", 416, "", "bytes */1000" },
             { "bytes=0-1,5-6", 200, bytes, std::nullopt },
             { "items=0-1", 200, bytes, std::nullopt },
             { std::nullopt, 200, bytes, std::nullopt },
         }) {
        auto response = get(path, c.range);
        auto what = c.range.value_or("(none)");
        EXPECT_EQ(response.status, c.status) << what;
        EXPECT_EQ(drain(response), c.body) << what;
        EXPECT_EQ(response.header("Content-Range"), c.content_range) << what;
        // A 416 carries the CORS headers and the size only, with no type, length or caching
        // headers.
        if (c.status != 416) {
            Headers expected = with(cors,
                { { "Content-Type", "audio/mpeg" }, { "Accept-Ranges", "bytes" },
                    { "Content-Length", std::to_string(c.body.size()) }, { "Cache-Control", "no-store" } });
            // Appended last because the handler puts Content-Range after Cache-Control and the
            // lists are compared in order.
            if (c.content_range) {
                expected.emplace_back("Content-Range", *c.content_range);
            }
            EXPECT_EQ(response.headers, expected) << what;
        } else {
            EXPECT_EQ(response.headers, with(cors, { { "Content-Range", "bytes */1000" } })) << what;
        }
    }
    // An unsatisfiable range is the client's mistake about the size, not a refused handle, so it
    // leaves no denial.
    EXPECT_TRUE(denials().empty());
}

TEST_F(Media, MethodsAndPaths)
{
    auto path = "/m/" + open_song();
    // Preflight is answered whatever the path is, without needing a handle.
    auto options = get("/anything", {}, "OPTIONS");
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(options.headers, cors);

    auto head = get(path, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_length, 1000u);
    EXPECT_FALSE(head.body);
    EXPECT_EQ(head.header("Content-Length"), "1000");

    // A refused method still counts as use of the handle.
    clock_now += hour;
    EXPECT_EQ(get(path, {}, "POST").status, 405);
    // substr(3) drops "/m/" and leaves the bare id, which is the key in the store.
    auto handle = *store->get_media_handle(path.substr(3));
    EXPECT_EQ(handle->expires_at, clock_now + 12 * hour);

    // Within a minute of the last refresh a request writes nothing (a playing song asks often);
    // after that the handle is extended again.
    auto const refreshed = handle->expires_at;
    // One millisecond short of the interval, so the stored expiry must not move; the next step of
    // 1 reaches the interval exactly, and that already refreshes.
    clock_now += media_refresh_interval_ms - 1;
    EXPECT_EQ(get(path, {}, "HEAD").status, 200);
    EXPECT_EQ((*store->get_media_handle(path.substr(3)))->expires_at, refreshed);
    clock_now += 1;
    EXPECT_EQ(get(path, {}, "HEAD").status, 200);
    EXPECT_EQ((*store->get_media_handle(path.substr(3)))->expires_at, clock_now + 12 * hour);

    // No id, an extra segment, a foreign prefix and the root. These do not have the shape of a
    // handle address, so they get a 404 without the audit record that a well-formed unknown id
    // produces.
    for (auto bad : { "/m/", "/m/a/b", "/x/abc", "/" }) {
        EXPECT_EQ(get(bad).status, 404) << bad;
    }
    EXPECT_TRUE(denials().empty());
}

TEST_F(Media, WholeFileAnswersStopAt64MiB)
{
    write_file(own() / "big.mp4", "");
    // Sets the length without writing 100 MiB of content from the test.
    std::filesystem::resize_file(own() / "big.mp4", 100 * 1024 * 1024);
    write_file(own() / "song.flac", "");
    std::filesystem::resize_file(own() / "song.flac", 10 * 1024 * 1024);
    auto big = *open({ { "dir", "own" }, { "rel", "big.mp4" } });
    auto song = *open({ { "dir", "own" }, { "rel", "song.flac" } });

    auto refused = get("/m/" + big["media_id"].get<std::string>());
    EXPECT_EQ(refused.status, 416);
    EXPECT_EQ(refused.header("Content-Range"), "bytes */104857600");
    EXPECT_EQ(refused.header("X-Nimbrel-Hint"), "use Range");

    // 104857600 - 104857500 leaves the last 100 bytes. The limit applies to whole-file answers, so
    // a range into the same file is served.
    auto ranged = get("/m/" + big["media_id"].get<std::string>(), "bytes=104857500-");
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(drain(ranged)->size(), 100u);

    auto whole = get("/m/" + song["media_id"].get<std::string>());
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.content_length, 10u * 1024 * 1024);

    // A platform whose media elements never retry after the 416 gets the file whole, streamed
    // from the file; its seeks still get ranges.
    auto streaming = media_context();
    // Only this context is switched to streaming; get() builds its own and keeps refusing.
    streaming.unranged_large = UnrangedLargeMedia::stream;
    auto const big_path = "/m/" + big["media_id"].get<std::string>();
    auto streamed = handle_media_request(streaming, MediaRequest { "GET", big_path, {} });
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.content_length, 100u * 1024 * 1024);
    EXPECT_EQ(streamed.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(streamed.header("Content-Type"), "video/mp4");
    EXPECT_FALSE(streamed.header("X-Nimbrel-Hint"));
    // The response names the file and a start offset, so the transport can send from it directly.
    ASSERT_TRUE(streamed.file);
    EXPECT_EQ(streamed.file->offset, 0u);
    auto seek = handle_media_request(streaming, MediaRequest { "GET", big_path, { { "Range", "bytes=104857500-" } } });
    EXPECT_EQ(seek.status, 206);
    EXPECT_EQ(seek.header("Content-Range"), "bytes 104857500-104857599/104857600");
    auto past_end
        = handle_media_request(streaming, MediaRequest { "GET", big_path, { { "Range", "bytes=104857600-" } } });
    EXPECT_EQ(past_end.status, 416);
}

TEST_F(Media, RefusalsAreAuditedWithTheirReason)
{
    auto id = open_song();
    write_file(own() / "other.ogg", "x");
    auto other = (*open({ { "dir", "own" }, { "rel", "other.ogg" } }))["media_id"].get<std::string>();
    write_file(own() / "gone.ogg", "x");
    auto gone = (*open({ { "dir", "own" }, { "rel", "gone.ogg" } }))["media_id"].get<std::string>();
    // Removed only after opening, since media_open refuses a file that does not exist.
    std::filesystem::remove(own() / "gone.ogg");

    EXPECT_EQ(get("/m/" + id, {}, "GET", "a2").status, 404);
    EXPECT_EQ(get("/m/unknown-id").status, 404);
    EXPECT_EQ(get("/m/" + gone).status, 404);
    // Must come after the three requests above: all the handles of a1 here lie in "own", and each
    // request has to fail for its own reason. other.ogg still exists, so the missing grant is the
    // only cause left.
    ASSERT_TRUE(store->delete_grant("own"));
    EXPECT_EQ(get("/m/" + other).status, 404);

    auto records = denials();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["app_id"], "a2");
    // The audit log holds just the first eight characters of an id, which is why "unknown-id"
    // appears as "unknown-" below.
    EXPECT_EQ(records[0]["detail"], (Json { { "media_id", id.substr(0, 8) }, { "reason", "app_mismatch" } }));
    EXPECT_EQ(records[1]["detail"], (Json { { "media_id", "unknown-" }, { "reason", "orphan" } }));
    EXPECT_EQ(records[2]["detail"]["reason"], "orphan");
    EXPECT_EQ(records[3]["detail"]["reason"], "revoked");
}

TEST_F(Media, HandlesLiveTwelveHoursAfterTheirLastUse)
{
    auto path = "/m/" + open_song();
    clock_now += 11 * hour;
    EXPECT_EQ(get(path, "bytes=0-0").status, 206);
    // The use at 11 hours moved the expiry to 23 hours after opening, so this request at 23 hours
    // less 1 ms still succeeds and extends it again.
    clock_now += 12 * hour - 1;
    EXPECT_EQ(get(path, "bytes=0-0").status, 206);
    // Exactly twelve hours after the last use counts as expired; the limit itself is outside the
    // lifetime.
    clock_now += 12 * hour;
    EXPECT_EQ(get(path, "bytes=0-0").status, 404);
    ASSERT_EQ(denials().size(), 1u);
    EXPECT_EQ(denials()[0]["detail"]["reason"], "expired");
}

TEST_F(Media, The65thHandlePushesOutTheOldest)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 65; ++i) {
        // Gives each handle a different time, so that which one is oldest is not left to a tie.
        clock_now += 1;
        ids.push_back(open_song());
    }
    EXPECT_EQ(*store->count_media_handles("a1"), 64);
    EXPECT_FALSE(*store->get_media_handle(ids.front()));
    EXPECT_TRUE(*store->get_media_handle(ids[1]));
    // An evicted handle is gone from the store, so it is reported like an id that never existed,
    // not as expired.
    EXPECT_EQ(get("/m/" + ids.front()).status, 404);
    EXPECT_EQ(denials().back()["detail"]["reason"], "orphan");
    // Another app's handles are not counted.
    write_file(data_root / "apps" / "a2" / "data" / "b.mp3", "b");
    ASSERT_TRUE(open({ { "dir", "own2" }, { "rel", "b.mp3" } }, "a2"));
    EXPECT_EQ(*store->count_media_handles("a1"), 64);
}

TEST_F(Media, CloseRemovesOnlyTheCallersHandle)
{
    auto id = open_song();
    auto ctx2 = context("a2");
    // Closing another app's handle answers ok and does nothing, the same as for an unknown id, so
    // the answer does not reveal whether the handle exists.
    EXPECT_EQ(*media_close(ctx2, { { "media_id", id } }), (Json { { "ok", true } }));
    EXPECT_TRUE(*store->get_media_handle(id));
    auto ctx = context("a1");
    EXPECT_EQ(*media_close(ctx, { { "media_id", "unknown" } }), (Json { { "ok", true } }));
    EXPECT_EQ(*media_close(ctx, { { "media_id", id } }), (Json { { "ok", true } }));
    EXPECT_FALSE(*store->get_media_handle(id));
    expect_error(media_close(ctx, Json::object()), ErrorCode::einval, "缺少 media_id", "no id");
}

// Requests on threads of their own, each with its own connection, while the main thread keeps
// writing the store.
TEST_F(Media, RequestsFromSeveralThreadsWhileTheStoreIsWritten)
{
    auto path = "/m/" + open_song();
    auto const bytes = thousand_bytes();
    // The request threads only count mismatches; the main thread checks the total once they have
    // all finished.
    std::atomic<int> wrong { 0 };
    std::atomic<bool> done { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Spreads the starts so threads read different parts: t = 2, i = 3 gives 74 + 33 =
                // 107, hence bytes=107-206. The modulo keeps first + 99 below 1000, so no range is
                // cut short.
                int first = (t * 37 + i * 11) % 900;
                auto response = get(path, "bytes=" + std::to_string(first) + "-" + std::to_string(first + 99));
                if (response.status != 206 || drain(response) != bytes.substr(first, 100)) {
                    ++wrong;
                }
            }
        });
    }
    // Joins the request threads on a thread of its own, leaving the main thread free to write
    // until they are done.
    std::thread writer_done([&] {
        for (auto& thread : threads) {
            thread.join();
        }
        done = true;
    });
    int writes = 0;
    // At least ten writes happen even if the requests finish first.
    while (!done || writes < 10) {
        write_file(own() / ("w" + std::to_string(writes % 3) + ".ogg"), "x");
        auto opened = open({ { "dir", "own" }, { "rel", "w" + std::to_string(writes % 3) + ".ogg" } });
        ASSERT_TRUE(opened) << opened.error().message;
        auto ctx = context();
        // Closing each handle keeps the app far below its cap of 64. Without it the song's handle
        // could become the oldest and be pushed out while the threads still use it.
        ASSERT_TRUE(media_close(ctx, { { "media_id", (*opened)["media_id"] } }));
        ++writes;
    }
    writer_done.join();
    EXPECT_EQ(wrong, 0);
}

}
}
