// Runs the built nimbrel-dev for the host-policy subcommands and compares its exact output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Run {
    std::string out;
    // Stays -1 when the tool could not be started or did not exit normally, which matches none of
    // the expected codes.
    int status { -1 };
};

// Starts the tool without a shell, so quotes, backslashes and spaces in the arguments arrive
// unchanged. Collects its standard output until the end and then its exit code.
Run run_dev(std::vector<std::string> const& args)
{
    std::vector<char*> argv;
    std::string program = NIMBREL_DEV_BINARY;
    argv.push_back(program.data());
    // posix_spawn wants pointers to mutable characters, which the const arguments cannot give. The
    // copies must stay alive and unresized until the spawn, because argv points into them.
    std::vector<std::string> copies = args;
    for (auto& arg : copies) {
        argv.push_back(arg.data());
    }
    // The argument array has to end with a null pointer.
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These run in the child in the order they were added. The pipe's write end becomes standard
    // output, and standard error goes to /dev/null so that messages there do not mix with the
    // compared text.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    // Returns an error number instead of setting errno, and takes the program as a path without
    // searching PATH.
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading; while it stays open the loop below
    // would not see the end of the output.
    close(pipe_fds[1]);
    Run run;
    if (spawned != 0) {
        close(pipe_fds[0]);
        return run;
    }
    char buffer[4096];
    ssize_t count = 0;
    // Reads to the end before waiting for the child. In the other order a child that fills the
    // pipe would block on its write while the parent blocks in waitpid.
    while ((count = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        run.out.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipe_fds[0]);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    // A child killed by a signal has no exit code and is reported as -1.
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return run;
}

// The expected codes follow one scheme: 0 for an accepted input, 1 for a refused one that still
// prints an object explaining it, and 2 with empty output for arguments the tool cannot use.
struct DevCase {
    std::vector<std::string> args;
    int status;
    std::string out;
};

// Has no state of its own; it exists so that the suites below can feed their tables to the same
// test.
class DevToolNet : public testing::TestWithParam<DevCase> { };

TEST_P(DevToolNet, PrintsOneCompactObject)
{
    auto const& c = GetParam();
    auto run = run_dev(c.args);
    EXPECT_EQ(run.status, c.status);
    // Compared byte for byte, including the order of the keys and the final newline.
    EXPECT_EQ(run.out, c.out);
}

// The resolver map supplies the answers for names, so the results do not depend on real DNS. A
// name maps to a list of addresses, to an object with an error, or to an empty list, one for each
// outcome the suite below expects. The private address is approved for http on port 80 only.
std::string const cdn_context = R"({"app_origin":"https://app.example.com",)"
                                R"("declared_hosts":["*.cdn.example.net","**.bad.example"],)"
                                R"("approved_hosts":[{"scheme":"http","host":"192.168.0.10","port":80}],)"
                                R"("resolve":true,"resolver":{"x.cdn.example.net":["93.184.216.34","2606:2800::1"],)"
                                R"("mix.cdn.example.net":["8.8.8.8","10.0.0.1"],)"
                                R"("down.cdn.example.net":{"error":"timed out"},"none.cdn.example.net":[]}})";

// Names are lower-cased and lose a trailing dot, so "*.Example.COM." becomes example.com with the
// wildcard flag. With --json the argument is a JSON string, which lets a case pass a tab as an
// escape. After "--" a leading dash belongs to the name. A missing or surplus argument gives 2.
INSTANTIATE_TEST_SUITE_P(HostPattern, DevToolNet,
    testing::Values(DevCase { { "host-pattern", "*.Example.COM." }, 0,
                        "{\"name\":\"example.com\",\"ok\":true,\"wildcard\":true}\n" },
        DevCase { { "host-pattern", "api.example.com" }, 0,
            "{\"name\":\"api.example.com\",\"ok\":true,\"wildcard\":false}\n" },
        DevCase { { "host-pattern", "a..b.example" }, 1,
            "{\"code\":\"EINVAL\",\"message\":\"主机名格式非法\",\"ok\":false}\n" },
        DevCase { { "host-pattern", "--json", "\" localhost\\t\"" }, 1,
            "{\"code\":\"EINVAL\",\"message\":\"不允许 localhost / 内部域名\",\"ok\":false}\n" },
        DevCase {
            { "host-pattern", "--", "-a.example" }, 0, "{\"name\":\"-a.example\",\"ok\":true,\"wildcard\":false}\n" },
        DevCase { { "host-pattern" }, 2, "" }, DevCase { { "host-pattern", "a.example", "b.example" }, 2, "" },
        DevCase { { "normalize-host", "BÜCHER.example." }, 0, "{\"ok\":true,\"value\":\"xn--bcher-kva.example\"}\n" },
        DevCase { { "normalize-host", "[::1]" }, 0, "{\"ok\":true,\"value\":\"::1\"}\n" },
        DevCase { { "normalize-host", "a b" }, 1,
            "{\"code\":\"EINVAL\",\"message\":\"主机名非法（a b）：无法按 URL 标准解析\",\"ok\":false}\n" }));

INSTANTIATE_TEST_SUITE_P(CheckUrl, DevToolNet,
    testing::Values(DevCase { { "check-url", "--context", cdn_context, "https://X.cdn.example.net/a" }, 0,
                        "{\"href\":\"https://x.cdn.example.net/a\",\"ok\":true}\n" },
        DevCase { { "check-url", "--context", cdn_context, "https://mix.cdn.example.net/" }, 1,
            "{\"code\":\"EPERM\",\"message\":\"目标解析到内网或保留地址，已拒绝（SSRF）\",\"ok\":false,"
            "\"reason\":\"ssrf\"}\n" },
        DevCase { { "check-url", "--context", cdn_context, "https://down.cdn.example.net/" }, 1,
            "{\"code\":\"EIO\",\"message\":\"解析主机失败：timed out\",\"ok\":false,\"reason\":\"resolve\"}\n" },
        DevCase { { "check-url", "--context", cdn_context, "https://none.cdn.example.net/" }, 1,
            "{\"code\":\"EIO\",\"message\":\"解析主机失败：没有地址\",\"ok\":false,\"reason\":\"resolve\"}\n" },
        DevCase { { "check-url", "--context", cdn_context, "https://bad.example/" }, 1,
            "{\"code\":\"EPERM\",\"message\":\"主机不在白名单：bad.example\",\"ok\":false,\"reason\":\"host\"}\n" },
        DevCase { { "check-url", "--context", cdn_context, "http://192.168.0.10/x" }, 0,
            "{\"href\":\"http://192.168.0.10/x\",\"ok\":true}\n" },
        DevCase { { "check-url", "--context", cdn_context, "https://me@app.example.com/" }, 1,
            "{\"code\":\"EPERM\",\"message\":\"URL 不允许内嵌用户名/密码\",\"ok\":false,\"reason\":\"userinfo\"}\n" },
        DevCase { { "check-url", "--context", cdn_context, "--json", "\" \"" }, 1,
            "{\"code\":\"EINVAL\",\"message\":\"URL 不能为空\",\"ok\":false,\"reason\":null}\n" },
        // Without a context there is no origin and no whitelist: every URL is refused.
        DevCase { { "check-url", "https://example.com/" }, 1,
            "{\"code\":\"EPERM\",\"message\":\"主机不在白名单：example.com\",\"ok\":false,\"reason\":\"host\"}\n" },
        DevCase { { "check-url", "--context", "[]", "https://example.com/" }, 2, "" },
        DevCase { { "check-url", "--context", "{\"resolvers\":{}}", "https://example.com/" }, 2, "" },
        DevCase { { "check-url", "--context", "{\"resolver\":{\"a.example\":[\"10.0.0.256\"]}}", "https://a.example/" },
            2, "" },
        DevCase {
            { "check-url", "--context", "{\"approved_hosts\":[{\"scheme\":\"http\",\"host\":\"a\",\"port\":70000}]}",
                "https://a.example/" },
            2, "" },
        DevCase { { "check-url", "--context", "{}" }, 2, "" }));

// The media protocol's range decision.
INSTANTIATE_TEST_SUITE_P(Range, DevToolNet,
    testing::Values(DevCase { { "range", "bytes=0-99", "1000" }, 0,
                        "{\"content_range\":\"bytes 0-99/1000\",\"first\":0,\"last\":99,\"status\":206}\n" },
        DevCase { { "range", "bytes=-100", "1000" }, 0,
            "{\"content_range\":\"bytes 900-999/1000\",\"first\":900,\"last\":999,\"status\":206}\n" },
        DevCase { { "range", "--json", "\" bytes = 900- \"", "1000" }, 0,
            "{\"content_range\":\"bytes 900-999/1000\",\"first\":900,\"last\":999,\"status\":206}\n" },
        DevCase { { "range", "bytes=1000-", "1000" }, 1, "{\"content_range\":\"bytes */1000\",\"status\":416}\n" },
        DevCase { { "range", "bytes=5-2", "1000" }, 1, "{\"content_range\":\"bytes */1000\",\"status\":416}\n" },
        DevCase { { "range", "items=0-1", "1000" }, 0, "{\"length\":1000,\"status\":200}\n" },
        DevCase { { "range", "", "67108864" }, 0, "{\"length\":67108864,\"status\":200}\n" },
        DevCase { { "range", "", "67108865" }, 1,
            "{\"content_range\":\"bytes */67108865\",\"hint\":\"use Range\",\"status\":416}\n" },
        DevCase { { "range", "bytes=0-1" }, 2, "" }, DevCase { { "range", "bytes=0-1", "-5" }, 2, "" },
        DevCase { { "range", "bytes=0-1", "12x" }, 2, "" }));
// Builds the path from the source directory given at build time, so the samples are found whatever
// directory the test runs in. It does not check that the file exists; one case relies on that with
// a name that leads to exit code 2.
std::string sample(std::string const& name)
{
    return std::string(NIMBREL_SOURCE_DIR) + "/tests/data/sniff/" + name;
}

// The declared type can settle what the bytes leave open: "clip" is m4a audio when sent as
// audio/mp4, but final-rel, which gets no declared type, names it clip.mp4 as video. Content also
// corrects the name, turning a/song.bin into a/song.mp3. A forbidden extension is refused even
// over harmless content, as x.exe with the readme sample shows, and is matched without regard to
// case. An empty sample is a refusal with code 1, while an unreadable path gives 2.
INSTANTIATE_TEST_SUITE_P(DownloadTypes, DevToolNet,
    testing::Values(DevCase { { "download-rel", "music\\a.mp3" }, 0, "{\"ok\":true,\"value\":\"music/a.mp3\"}\n" },
        DevCase { { "download-rel", "run.JS" }, 1,
            "{\"code\":\"EBADTYPE\",\"message\":\"不允许下载可执行/脚本类扩展名：.js\",\"ok\":false}\n" },
        DevCase { { "download-rel", "--json", "\"a/b?c/d.txt\"" }, 1,
            "{\"code\":\"EINVAL\",\"message\":\"路径段含非法字符：b?c\",\"ok\":false}\n" },
        DevCase { { "download-rel" }, 2, "" },
        DevCase { { "sniff", sample("song.bin"), "--content-type", "application/octet-stream" }, 0,
            "{\"ext\":\"mp3\",\"kind\":\"audio\",\"mime\":\"audio/mpeg\",\"mime_mismatch\":true,\"ok\":true}\n" },
        DevCase { { "sniff", sample("clip"), "--content-type", "audio/mp4" }, 0,
            "{\"ext\":\"m4a\",\"kind\":\"audio\",\"mime\":\"audio/mp4\",\"mime_mismatch\":false,\"ok\":true}\n" },
        DevCase { { "sniff", sample("page.mp3"), "--content-type", "audio/mpeg" }, 1,
            "{\"code\":\"EBADTYPE\",\"message\":\"目标是 HTML/SVG/XML（伪装成媒体），已拒绝\",\"ok\":false,"
            "\"reason\":\"masked_html\"}\n" },
        DevCase { { "sniff", sample("tool.mp3") }, 1,
            "{\"code\":\"EBADTYPE\",\"message\":\"目标看起来是可执行文件/脚本，已拒绝\",\"ok\":false,"
            "\"reason\":\"executable\"}\n" },
        DevCase { { "sniff", sample("empty") }, 1,
            "{\"code\":\"EBADTYPE\",\"message\":\"响应为空\",\"ok\":false,\"reason\":\"empty\"}\n" },
        DevCase { { "sniff", sample("missing") }, 2, "" },
        DevCase { { "final-rel", "a/song.bin", sample("song.bin") }, 0,
            "{\"kind\":\"audio\",\"ok\":true,\"value\":\"a/song.mp3\"}\n" },
        DevCase {
            { "final-rel", "clip", sample("clip") }, 0, "{\"kind\":\"video\",\"ok\":true,\"value\":\"clip.mp4\"}\n" },
        DevCase { { "final-rel", "readme", sample("readme") }, 0,
            "{\"kind\":\"text\",\"ok\":true,\"value\":\"readme.txt\"}\n" },
        DevCase { { "final-rel", "x.exe", sample("readme") }, 1,
            "{\"code\":\"EBADTYPE\",\"message\":\"不允许下载可执行/脚本类扩展名：.exe\",\"ok\":false}\n" },
        DevCase { { "final-rel", "a.mp3", sample("page.mp3") }, 1,
            "{\"code\":\"EBADTYPE\",\"message\":\"目标是 HTML/SVG/XML（伪装成媒体），已拒绝\",\"ok\":false,"
            "\"reason\":\"masked_html\"}\n" },
        DevCase { { "final-rel", "a.mp3" }, 2, "" },
        // The tool and the shell share one sniffer and one destination rule.
        DevCase { { "sniff", sample("comment_page.mp3"), "--content-type", "audio/mpeg" }, 1,
            "{\"code\":\"EBADTYPE\",\"message\":\"目标是 HTML/SVG/XML（伪装成媒体），已拒绝\",\"ok\":false,"
            "\"reason\":\"masked_html\"}\n" },
        DevCase { { "final-rel", "a.mp3", sample("comment_page.mp3") }, 1,
            "{\"code\":\"EBADTYPE\",\"message\":\"目标是 HTML/SVG/XML（伪装成媒体），已拒绝\",\"ok\":false,"
            "\"reason\":\"masked_html\"}\n" },
        DevCase { { "download-rel", "evil.desktop" }, 1,
            "{\"code\":\"EBADTYPE\",\"message\":\"不允许下载可执行/脚本类扩展名：.desktop\",\"ok\":false}\n" },
        DevCase { { "final-rel", "tool.AppImage", sample("readme") }, 1,
            "{\"code\":\"EBADTYPE\",\"message\":\"不允许下载可执行/脚本类扩展名：.appimage\",\"ok\":false}\n" }));

}
