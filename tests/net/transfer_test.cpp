// The download transfer engine against a server on 127.0.0.1: the paths it takes, the servers
// that lie, pause and resume, the checks before the move, and what stays on disk.

#include "net/test_http_server.h"
#include "net/transfer.h"
#include "os/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace nimbrel {
namespace {

using test::TestHttpServer;
using test::TestRequest;
using test::TestResponse;
namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1024 * 1024;
std::string const mp4_header = std::string("\0\0\0\x20"
                                           "ftypisom",
    12);

std::string sha256_of(test::BodyGenerator const& generate, std::uint64_t size)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    for (std::uint64_t done = 0; done < size;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        generate(done, { block.data(), n });
        EVP_DigestUpdate(context.get(), block.data(), n);
        done += n;
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static char const hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::vector<std::string> files_in(fs::path const& dir)
{
    std::vector<std::string> names;
    if (fs::exists(dir)) {
        for (auto const& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::ranges::sort(names);
    return names;
}

class Transfer : public testing::Test {
protected:
    testing_support::TempDir root;
    fs::path grant_dir() const { return root.path() / "apps" / "app1"; }
    fs::path media_dir() const { return grant_dir() / "media"; }

    void SetUp() override { fs::create_directories(grant_dir()); }

    DownloadJob job_for(TestHttpServer const& server, std::string const& path, int threads = 1)
    {
        DownloadJob job;
        job.app_id = "app1";
        job.window_label = "main";
        job.download_id = std::string(64, 'a');
        job.url = server.url(path);
        job.policy = make_net_policy(server.origin(), {}, {});
        job.grant = DirGrant { "g1", "app1", "应用目录", "apps/app1", "rw", "app", "data_root", std::nullopt };
        job.rel = "media/video.bin";
        job.tmp_rel = "media/video.bin.part-aaaaaaaaaaaaaaaa";
        job.threads = threads;
        job.data_root = root.path();
        return job;
    }

    Result<TransferResult> run(DownloadJob const& job, std::vector<std::uint64_t>* progress = nullptr)
    {
        TransferEnvironment env;
        env.progress = [progress](std::uint64_t received, std::uint64_t) {
            if (progress) {
                progress->push_back(received);
            }
        };
        return run_transfer(job, env);
    }
};

// Serves a file of `size` bytes under /file with ranges, /norange without.
TestHttpServer file_server(std::uint64_t size, test::BodyGenerator body)
{
    return TestHttpServer([size, body](TestRequest const& request) {
        if (request.target == "/norange") {
            TestRequest plain = request;
            plain.headers.erase("range");
            return test::serve_ranges(plain, body, size, { { "Content-Type", "video/mp4" }, { "ETag", "\"e1\"" } });
        }
        return test::serve_ranges(request, body, size, { { "Content-Type", "video/mp4" }, { "ETag", "\"e1\"" } });
    });
}

std::vector<std::string> range_headers(TestHttpServer const& server)
{
    std::vector<std::string> ranges;
    for (auto const& request : server.requests()) {
        ranges.push_back(request.header("range"));
    }
    return ranges;
}

TEST_F(Transfer, LargeFileComesInFourRanges)
{
    auto body = test::patterned_body(mp4_header);
    auto server = file_server(100 * mib, body);
    auto result = run(job_for(server, "/file", 4));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->connections, 4);
    EXPECT_EQ(result->size, 100 * mib);
    EXPECT_EQ(result->rel, "media/video.mp4");
    EXPECT_EQ(result->kind, FileKind::video);
    EXPECT_EQ(result->etag, "\"e1\"");
    EXPECT_FALSE(result->resumed);
    EXPECT_EQ(result->sha256, sha256_of(body, 100 * mib));
    auto ranges = range_headers(server);
    std::ranges::sort(ranges.begin() + 1, ranges.end());
    EXPECT_EQ(ranges,
        (std::vector<std::string> { "bytes=0-511", "bytes=0-26214399", "bytes=26214400-52428799",
            "bytes=52428800-78643199", "bytes=78643200-104857599" }));
    EXPECT_EQ(files_in(media_dir()), (std::vector<std::string> { "video.mp4" }));
    EXPECT_EQ(fs::file_size(media_dir() / "video.mp4"), 100 * mib);
}

TEST_F(Transfer, SmallerFileComesOverOneConnection)
{
    auto body = test::patterned_body(mp4_header);
    auto server = file_server(50 * mib, body);
    std::vector<std::uint64_t> progress;
    auto result = run(job_for(server, "/file", 4), &progress);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->connections, 1);
    EXPECT_EQ(result->sha256, sha256_of(body, 50 * mib));
    EXPECT_EQ(range_headers(server), (std::vector<std::string> { "bytes=0-511", "" }));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 50 * mib);
    EXPECT_TRUE(std::ranges::is_sorted(progress));
}

TEST_F(Transfer, ProbeAnsweredWith200IsDownloadedFromThatResponse)
{
    auto body = test::patterned_body(mp4_header);
    auto server = file_server(80 * mib, body);
    auto result = run(job_for(server, "/norange", 4));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->connections, 1);
    EXPECT_EQ(result->size, 80 * mib);
    EXPECT_EQ(result->sha256, sha256_of(body, 80 * mib));
    EXPECT_EQ(server.requests().size(), 1u);
}

// A server whose ranges 2 and 4 send 1 MiB and then wait until released.
struct StallingServer {
    std::uint64_t size;
    test::BodyGenerator body = test::patterned_body(mp4_header);
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released { false };
    std::unique_ptr<TestHttpServer> server;

    explicit StallingServer(std::uint64_t total)
        : size(total)
    {
        server = std::make_unique<TestHttpServer>([this](TestRequest const& request) {
            auto response = test::serve_ranges(request, body, size, { { "Content-Type", "video/mp4" } });
            auto quarter = size / 4;
            bool stall = response.status == 206
                && (response.generate_offset == quarter || response.generate_offset == 3 * quarter);
            if (stall) {
                response.after_block = [this](std::uint64_t sent) {
                    if (sent >= mib) {
                        std::unique_lock lock(mutex);
                        released_cv.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
                    }
                };
            }
            return response;
        });
    }

    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        released_cv.notify_all();
    }

    ~StallingServer()
    {
        release();
        server.reset();
    }
};

TEST_F(Transfer, PauseKeepsTheUnbrokenPrefixAndResumeCompletesIt)
{
    constexpr std::uint64_t size = 64 * mib;
    StallingServer stalling(size);
    auto job = job_for(*stalling.server, "/file", 4);

    std::mutex mutex;
    std::condition_variable seen_cv;
    std::uint64_t seen = 0;
    TransferEnvironment env;
    env.progress = [&](std::uint64_t received, std::uint64_t) {
        std::lock_guard lock(mutex);
        seen = received;
        seen_cv.notify_all();
    };
    std::optional<Result<TransferResult>> paused;
    std::thread worker([&] { paused = run_transfer(job, env); });
    {
        // Ranges 1 and 3 whole, ranges 2 and 4 with their first MiB each.
        std::unique_lock lock(mutex);
        seen_cv.wait(lock, [&] { return seen >= size / 2 + 2 * mib; });
    }
    job.control->store(control_pause);
    worker.join();
    stalling.release();

    ASSERT_TRUE(paused && !*paused);
    auto const& error = paused->error();
    EXPECT_EQ(error.code, ErrorCode::ecanceled);
    EXPECT_EQ(error.message, "下载已暂停");
    EXPECT_EQ(error.data, (Json { { "paused", true }, { "resume_from", size / 4 } }));
    EXPECT_TRUE(is_pause_error(error));
    EXPECT_EQ(files_in(media_dir()), (std::vector<std::string> { "video.bin.part-aaaaaaaaaaaaaaaa" }));
    EXPECT_EQ(fs::file_size(media_dir() / "video.bin.part-aaaaaaaaaaaaaaaa"), size / 4);

    // The resume asks for the rest and hashes the kept prefix with it.
    auto server = file_server(size, stalling.body);
    auto resume = job_for(server, "/file", 1);
    resume.resume = true;
    resume.resume_total = size;
    auto result = run(resume);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->resumed);
    EXPECT_EQ(result->size, size);
    EXPECT_EQ(result->sha256, sha256_of(stalling.body, size));
    EXPECT_EQ(range_headers(server), (std::vector<std::string> { "bytes=16777216-" }));
    EXPECT_EQ(files_in(media_dir()), (std::vector<std::string> { "video.mp4" }));
}

// A server that shows one file to the probe and sends another to the ranges: the stored bytes are
// judged again before the move.
TEST_F(Transfer, RangesThatBringAnotherTypeThanTheProbeAreRefused)
{
    constexpr std::uint64_t size = 64 * mib;
    struct Case {
        std::string name;
        std::string ranges_header;
        std::string message;
        std::string reason;
    };
    for (auto const& c : std::vector<Case> { { "executable", std::string("MZ\x90\0\x03\0\0\0", 8),
                                                 "目标看起来是可执行文件/脚本，已拒绝", "executable" },
             { "other_media", "%PDF-1.7\n", "文件内容与探测到的类型不符，已拒绝", "type_changed" } }) {
        SCOPED_TRACE(c.name);
        auto probe_body = test::patterned_body("ID3\x04");
        auto ranges_body = test::patterned_body(c.ranges_header);
        TestHttpServer server([&](TestRequest const& request) {
            bool probe = request.header("range") == "bytes=0-511";
            return test::serve_ranges(
                request, probe ? probe_body : ranges_body, size, { { "Content-Type", "audio/mpeg" } });
        });
        auto job = job_for(server, "/file", 4);
        job.rel = "media/file.mp3";
        job.tmp_rel = "media/file.mp3.part-aaaaaaaaaaaaaaaa";
        auto result = run(job);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, ErrorCode::ebadtype);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().data, (Json { { "reason", c.reason } }));
        EXPECT_EQ(server.requests().size(), 5u);
        EXPECT_TRUE(files_in(media_dir()).empty());
    }
}

// Under a file-size limit the write fails and that download ends with its write error; the
// process lives on. Each case runs in a child process that has the small limit.
TEST_F(Transfer, FileSizeLimitFailsTheDownloadNotTheProcess)
{
    struct Case {
        std::string name;
        std::uint64_t size;
        int threads;
        std::string message;
    };
    auto body = test::patterned_body(mp4_header);
    for (auto const& c : std::vector<Case> { { "one_connection", 4 * mib, 1, "写临时文件失败：" },
             { "preallocated", 64 * mib, 4, "预分配文件失败：" } }) {
        SCOPED_TRACE(c.name);
        // Forked before any thread of this test starts; the child serves the file itself.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool expected = false;
            {
                // The server's threads end with it, before the child does.
                auto server = file_server(c.size, body);
                auto job = job_for(server, "/file", c.threads);
                os::fail_writes_past_file_size_limit();
                rlimit limit { mib, mib };
                ::setrlimit(RLIMIT_FSIZE, &limit);
                auto result = run(job);
                expected = !result && result.error().code == ErrorCode::eio
                    && result.error().message.starts_with(c.message)
                    && result.error().message.ends_with("File too large")
                    && result.error().data == Json { { "reason", "io" } } && files_in(media_dir()).empty();
            }
            ::_exit(expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the download did not end with its write error";
    }
}

class TransferRefusal : public Transfer {
protected:
    void write_partial(std::uint64_t length)
    {
        fs::create_directories(media_dir());
        std::ofstream out(media_dir() / "video.bin.part-aaaaaaaaaaaaaaaa", std::ios::binary);
        std::vector<char> data(static_cast<std::size_t>(length));
        test::patterned_body(mp4_header)(0, data);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
};

TEST_F(TransferRefusal, ResumeAgainstServerThatIgnoresRangeOrChangedTheFile)
{
    auto server = file_server(4 * mib, test::patterned_body(mp4_header));
    write_partial(mib);
    auto job = job_for(server, "/norange");
    job.resume = true;
    auto no_range = run(job);
    ASSERT_FALSE(no_range);
    EXPECT_EQ(no_range.error().code, ErrorCode::eio);
    EXPECT_EQ(no_range.error().message, "服务器不支持断点续传（忽略了 Range），请重新下载");
    EXPECT_EQ(no_range.error().data, (Json { { "reason", "no_range" }, { "restart", true } }));
    EXPECT_TRUE(files_in(media_dir()).empty());

    write_partial(mib);
    job = job_for(server, "/file");
    job.resume = true;
    job.resume_total = 5 * mib;
    auto changed = run(job);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, ErrorCode::ebadhash);
    EXPECT_EQ(changed.error().message, "文件在续传期间发生变化（总大小不同），请重新下载");
    EXPECT_EQ(changed.error().data, (Json { { "reason", "size_changed" }, { "restart", true } }));
    EXPECT_TRUE(files_in(media_dir()).empty());
}

struct LieCase {
    std::string name;
    std::function<TestResponse(TestRequest const&)> serve;
    ErrorCode code;
    std::string message;
    Json data;
};

class LyingServer : public Transfer, public testing::WithParamInterface<LieCase> { };

TEST_P(LyingServer, IsRefusedAndLeavesNothingBehind)
{
    auto const& c = GetParam();
    TestHttpServer server(c.serve);
    auto result = run(job_for(server, "/x", 1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    if (c.message.ends_with("：")) {
        EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    } else {
        EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_EQ(result.error().data.value_or(nullptr), c.data);
    EXPECT_TRUE(files_in(media_dir()).empty());
}

TestResponse generated(std::uint64_t size, std::vector<std::pair<std::string, std::string>> headers = {})
{
    TestResponse response;
    response.generate = test::patterned_body(mp4_header);
    response.generate_length = size;
    response.headers = std::move(headers);
    return response;
}

INSTANTIATE_TEST_SUITE_P(Table, LyingServer,
    testing::Values(LieCase { "huge_declared_length",
                        [](TestRequest const&) {
                            auto response = generated(mib);
                            response.content_length = 21ull * 1024 * mib;
                            return response;
                        },
                        ErrorCode::etoolarge, "文件超过类型上限", nullptr },
        LieCase { "longer_declared_length",
            [](TestRequest const&) {
                auto response = generated(2 * mib);
                response.content_length = 3 * mib;
                return response;
            },
            ErrorCode::eio, "实际字节数与服务器声明的大小不符", Json { { "reason", "short" } } },
        LieCase { "cut_mid_body",
            [](TestRequest const&) {
                auto response = generated(2 * mib);
                response.cut_after = mib;
                return response;
            },
            ErrorCode::eio, "实际字节数与服务器声明的大小不符", Json { { "reason", "short" } } },
        LieCase { "gzip",
            [](TestRequest const&) {
                return generated(mib, { { "Content-Encoding", "gzip" } });
            },
            ErrorCode::eio, "不支持压缩传输（Content-Encoding）", Json { { "reason", "encoding" } } },
        LieCase { "not_found",
            [](TestRequest const&) {
                TestResponse response;
                response.status = 404;
                return response;
            },
            ErrorCode::eio, "HTTP 404", Json { { "reason", "status" } } },
        LieCase { "html_as_video",
            [](TestRequest const&) {
                TestResponse response;
                response.headers = { { "Content-Type", "video/mp4" } };
                response.body = "\n<html><body>gotcha</body></html>";
                return response;
            },
            ErrorCode::ebadtype, "目标是 HTML/SVG/XML（伪装成媒体），已拒绝", Json { { "reason", "masked_html" } } },
        LieCase { "executable_as_video",
            [](TestRequest const&) {
                TestResponse response;
                response.body = std::string("MZ\x90\0\x03\0\0\0", 8) + std::string(4000, 'x');
                return response;
            },
            ErrorCode::ebadtype, "目标看起来是可执行文件/脚本，已拒绝", Json { { "reason", "executable" } } },
        LieCase { "empty", [](TestRequest const&) { return TestResponse {}; }, ErrorCode::ebadtype, "响应为空",
            Json { { "reason", "empty" } } },
        LieCase { "zip_without_approval",
            [](TestRequest const&) {
                TestResponse response;
                response.body = std::string("PK\x03\x04", 4) + std::string(2000, '\0');
                return response;
            },
            ErrorCode::eperm, "下载 archive 类型需要先在应用里申请（net.types.request）",
            Json { { "kind", "archive" }, { "reason", "type" } } }),
    [](testing::TestParamInfo<LieCase> const& param_info) { return param_info.param.name; });

TEST_F(TransferRefusal, ResumeWithMismatchedContentRangeStart)
{
    TestHttpServer server([](TestRequest const&) {
        TestResponse response = generated(mib);
        response.status = 206;
        response.headers = { { "Content-Range", "bytes 0-1048575/2097152" } };
        return response;
    });
    write_partial(mib);
    auto job = job_for(server, "/x");
    job.resume = true;
    auto result = run(job);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Content-Range 起点不符");
    EXPECT_EQ(result.error().data, (Json { { "reason", "protocol" } }));
    EXPECT_TRUE(files_in(media_dir()).empty());
}

TEST_F(Transfer, ExpectationsAreCheckedAfterTheWholeBody)
{
    auto body = test::patterned_body(mp4_header);
    auto server = file_server(2 * mib, body);
    auto job = job_for(server, "/file");
    job.expected_size = 2 * mib + 1;
    auto size = run(job);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().code, ErrorCode::ebadhash);
    EXPECT_EQ(size.error().message, "大小与 expected.size 不符");
    EXPECT_EQ(size.error().data, (Json { { "reason", "size" } }));
    EXPECT_TRUE(files_in(media_dir()).empty());

    job.expected_size.reset();
    job.expected_sha256 = std::string(64, '0');
    auto digest = run(job);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().data, (Json { { "reason", "sha256" } }));

    job.expected_sha256 = sha256_of(body, 2 * mib);
    job.expected_mime = "audio/mp4";
    auto mime = run(job);
    ASSERT_FALSE(mime);
    EXPECT_EQ(mime.error().code, ErrorCode::ebadtype);
    EXPECT_EQ(mime.error().message, "响应类型与 expected.mime 不符");

    job.expected_mime = "video/mp4";
    job.max_bytes = mib;
    auto capped = run(job);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().code, ErrorCode::etoolarge);
    EXPECT_EQ(capped.error().message, "文件超过 video 的上限");

    job.max_bytes.reset();
    ASSERT_TRUE(run(job));
    EXPECT_EQ(files_in(media_dir()), (std::vector<std::string> { "video.mp4" }));
}

TEST_F(Transfer, OverwriteNeverRefusesAnExistingTarget)
{
    auto server = file_server(mib, test::patterned_body(mp4_header));
    fs::create_directories(media_dir());
    std::ofstream(media_dir() / "video.bin") << "old";
    auto job = job_for(server, "/file");
    auto before = run(job);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().code, ErrorCode::eexist);
    EXPECT_EQ(before.error().message, "目标文件已存在");
    EXPECT_TRUE(server.requests().empty());

    fs::remove(media_dir() / "video.bin");
    std::ofstream(media_dir() / "video.mp4") << "old";
    auto at_move = run(job);
    ASSERT_FALSE(at_move);
    EXPECT_EQ(at_move.error().message, "目标文件已存在");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(files_in(media_dir()), (std::vector<std::string> { "video.mp4" }));

    job.overwrite_replace = true;
    ASSERT_TRUE(run(job));
    EXPECT_EQ(fs::file_size(media_dir() / "video.mp4"), mib);
}

// A file system with neither hard links nor a rename that refuses to replace: "never" cannot be
// kept with a plain rename (a file may appear at the name meanwhile), so the download fails.
TEST_F(Transfer, OverwriteNeverWithoutANoReplaceMoveIsRefused)
{
    auto server = file_server(mib, test::patterned_body(mp4_header));
    fs::create_directories(media_dir());
    auto job = job_for(server, "/file");
    TransferEnvironment env;
    env.link = [](SandboxDir const&, std::string_view, std::string_view) -> os::SysResult<void> {
        return std::unexpected(EPERM);
    };
    env.rename_no_replace = [](SandboxDir const&, std::string_view, std::string_view) -> os::SysResult<void> {
        return std::unexpected(EINVAL);
    };
    auto result = run_transfer(job, env);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::eio);
    EXPECT_EQ(result.error().message, "改名失败：此文件系统无法保证不覆盖已有文件");
    EXPECT_FALSE(fs::exists(media_dir() / "video.mp4"));
    EXPECT_FALSE(fs::exists(media_dir() / "video.bin"));
}

TEST_F(Transfer, CancelLeavesNoTemporaryFile)
{
    TestHttpServer server([](TestRequest const&) {
        auto response = generated(8 * mib);
        response.bytes_per_second = 2 * mib;
        return response;
    });
    auto job = job_for(server, "/x");
    TransferEnvironment env;
    env.progress = [&](std::uint64_t received, std::uint64_t) {
        if (received >= mib / 2) {
            job.control->store(control_cancel);
        }
    };
    auto result = run_transfer(job, env);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::ecanceled);
    EXPECT_EQ(result.error().message, "下载已取消");
    EXPECT_EQ(result.error().data, (Json { { "reason", "cancelled" } }));
    EXPECT_TRUE(files_in(media_dir()).empty());
}

TEST_F(Transfer, ReadOnlyGrantIsRefused)
{
    auto server = file_server(mib, test::patterned_body(mp4_header));
    auto job = job_for(server, "/file");
    job.grant.mode = "ro";
    auto result = run(job);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::erofs);
    EXPECT_EQ(result.error().message, "目标目录是只读授权");
}

// Answers a public address first and loopback on every later lookup.
class RebindingResolver final : public HostResolver {
public:
    mutable std::atomic<int> calls { 0 };
    std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view, std::uint16_t) const override
    {
        if (calls++ == 0) {
            return std::vector<IpAddress> { Ipv4Address { 0x5db8d822 } }; // 93.184.216.34
        }
        return std::vector<IpAddress> { Ipv4Address { 0x7f000001 } };
    }
};

TEST_F(Transfer, ConnectionGoesOnlyToTheCheckedAddress)
{
    TestHttpServer server([](TestRequest const&) { return generated(mib); });
    auto job = job_for(server, "/file");
    job.url = "https://files.rebind.test/file";
    std::vector<std::string> declared { "*.rebind.test" };
    job.policy = make_net_policy("https://app.example", declared, {});
    RebindingResolver resolver;
    std::vector<IpAddress> attempted;
    TransferEnvironment env;
    env.resolver = &resolver;
    // Nothing leaves the machine: every connection is refused after it has been seen.
    env.before_connect = [&](IpAddress const& address) {
        attempted.push_back(address);
        return false;
    };
    auto result = run_transfer(job, env);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().data, (Json { { "reason", "network" } }));
    EXPECT_EQ(resolver.calls, 1);
    ASSERT_FALSE(attempted.empty());
    for (auto const& address : attempted) {
        EXPECT_EQ(ip_address_text(address), "93.184.216.34");
    }
    EXPECT_TRUE(server.requests().empty());
}

}
}
