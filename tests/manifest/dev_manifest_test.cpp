// Runs `nimbrel-dev manifest` against pages and manifests served on 127.0.0.1, by plain HTTP and
// by HTTPS with a certificate authority made for the test.

#include "manifest/served_app.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "util/hash.h"
#include "util/ids.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel {
namespace {

using Json = nlohmann::json;
using testing_support::add_routes;
using testing_support::app_manifest;

struct Run {
    std::string out;
    // Stays -1 when the program could not be started or was ended by a signal, a value no exit
    // code can equal.
    int status { -1 };
};

// Starts the program with the given arguments, collects its standard output to the end and waits
// for it. The arguments are taken by value because argv needs writable pointers into strings that
// live until the spawn returns.
Run run_dev(std::vector<std::string> args)
{
    std::string program = NIMBREL_DEV_BINARY;
    std::vector<char*> argv { program.data() };
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child in the order added: output goes into the pipe, error text is
    // discarded, and the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    Run run;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t count = 0;
        // Ends once every copy of the write end is closed, which is why the parent closed its own
        // above. Reading comes before waitpid, since a child with more output than the pipe holds
        // would block instead of exiting.
        while ((count = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            run.out.append(buffer, static_cast<std::size_t>(count));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(fds[0]);
    return run;
}

class ServedOnLoopback : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = std::make_unique<testing_support::LoopbackServer>();
        add_routes(s_server->routes());
        s_server->start();
    }
    static void TearDownTestSuite() { s_server.reset(); }

    static std::string base() { return "http://app.test:" + std::to_string(s_server->port()); }
    static std::string resolve() { return "app.test:" + std::to_string(s_server->port()) + ":127.0.0.1"; }

    static Json run_manifest(std::string const& path, int expected_status)
    {
        auto run = run_dev({ "manifest", "--resolve", resolve(), base() + path });
        EXPECT_EQ(run.status, expected_status) << run.out;
        // Without exceptions, bad output gives a discarded value and a failed check showing the
        // text, instead of a throw.
        auto parsed = Json::parse(run.out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << run.out;
        return parsed;
    }

    static inline std::unique_ptr<testing_support::LoopbackServer> s_server;
};

// The app id comes from the origin and the manifest's own id, the hash from the exact manifest
// text. With no stored app to compare, added_perms is empty, while descs carries 11 descriptions
// and not just the one for net.fetch.
TEST_F(ServedOnLoopback, InstallsFromALinkedManifest)
{
    auto out = run_manifest("/app/", 0);
    std::string origin = base();
    EXPECT_EQ(out["ok"], true);
    EXPECT_EQ(out["app_id"], app_id_for(origin, "player"));
    EXPECT_EQ(out["manifest_hash"], sha256_hex(app_manifest));
    EXPECT_EQ(out["id"], "player");
    EXPECT_EQ(out["icon_bytes"], 8);
    EXPECT_EQ(out["icon_ext"], "webp");
    auto const& preview = out["preview"];
    EXPECT_EQ(preview["name"], "Tiny Player");
    EXPECT_EQ(preview["origin"], origin);
    EXPECT_EQ(preview["manifest_url"], origin + "/app/manifest.json");
    EXPECT_EQ(preview["start_url"], origin + "/app/play");
    EXPECT_EQ(preview["icon"], origin + "/app/icons/big.webp?v=2");
    EXPECT_EQ(preview["min_shell_version"], "0.4");
    EXPECT_EQ(preview["declared_perms"], Json::parse(R"(["net.fetch"])"));
    EXPECT_EQ(preview["unknown_perms"], Json::parse(R"(["zap"])"));
    EXPECT_EQ(preview["net_hosts"], Json::parse(R"(["api.example.com","*.cdn.example.net"])"));
    EXPECT_EQ(preview["added_perms"], Json::array());
    EXPECT_EQ(preview["descs"].size(), 11u);
}

// The relative link counts from /r/start, giving /r/manifest.json, wherever the page itself ended
// up. With no id and no icon downloaded, id and icon_ext are null and the byte count is 0.
TEST_F(ServedOnLoopback, ARedirectedPageResolvesItsLinkAgainstTheTypedAddress)
{
    auto out = run_manifest("/r/start", 0);
    EXPECT_EQ(out["preview"]["name"], "Resolved against the typed address");
    EXPECT_EQ(out["preview"]["manifest_url"], base() + "/r/manifest.json");
    EXPECT_EQ(out["id"], nullptr);
    EXPECT_EQ(out["icon_bytes"], 0);
    EXPECT_EQ(out["icon_ext"], nullptr);
}

TEST_F(ServedOnLoopback, AManifestServedDirectly)
{
    auto out = run_manifest("/direct.json", 0);
    EXPECT_EQ(out["preview"]["name"], "Direct");
    EXPECT_EQ(out["preview"]["manifest_url"], base() + "/direct.json");
    EXPECT_EQ(out["preview"]["start_url"], base() + "/");
    EXPECT_EQ(out["icon_bytes"], 7);
    EXPECT_EQ(out["icon_ext"], "png"); // the Content-Type wins over the ".ico" of the address
}

TEST_F(ServedOnLoopback, RefusalsCarryTheMessage)
{
    // A refusal exits with 1 and prints just ok and message; comparing the whole object rules out
    // a partial preview beside them. The size limit is 4 * 1024 * 1024 bytes.
    struct Case {
        char const* path;
        std::string message;
    } cases[] = {
        { "/nolink", "该页面未声明 <link rel=\"manifest\">，无法作为 PWA 安装" },
        { "/dup/", "manifest 不是合法 JSON: duplicate key \"permissions\"" },
        { "/elsewhere/", "start_url 的 origin（http://other.test）与 manifest 的 origin（" + base() + "）不一致" },
        { "/gone", "请求失败: HTTP 404" },
        { "/big", "读取响应失败: 响应超过 4194304 字节" },
        { "/latin1", "读取响应失败: 响应不是合法的 UTF-8" },
        { "/loop", "请求失败: 重定向超过 10 次" },
        { "/old", "该应用要求壳版本 >= 0.4.1，当前 0.4.0" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto out = run_manifest(c.path, 1);
        EXPECT_EQ(out, (Json { { "ok", false }, { "message", c.message } }));
    }
}

TEST_F(ServedOnLoopback, ConnectToReachesAStagingServer)
{
    // The option reads host:port:target host:target port. Traffic for port 80 goes to the test
    // server, yet origin and app id stay those of the typed address, without the real port.
    auto run = run_dev({ "manifest", "--connect-to", "staging.example:80:127.0.0.1:" + std::to_string(s_server->port()),
        "http://staging.example/app/" });
    ASSERT_EQ(run.status, 0) << run.out;
    auto out = Json::parse(run.out);
    EXPECT_EQ(out["preview"]["origin"], "http://staging.example");
    EXPECT_EQ(out["app_id"], app_id_for("http://staging.example", "player"));
}

TEST(DevManifestUsage, BadArgumentsAreUsageErrors)
{
    // Arguments the tool cannot use end with 2 and leave standard output empty, so a caller
    // reading JSON can tell them from a refusal, which ends with 1 and an object.
    for (auto const& args : std::vector<std::vector<std::string>> {
             { "manifest" },
             { "manifest", "a.test", "b.test" },
             { "manifest", "--resolve", "app.test:80", "http://app.test/" },
             { "manifest", "--resolve", "app.test:http:127.0.0.1", "http://app.test/" },
             { "manifest", "--connect-to", "a:1:b", "http://a/" },
             { "manifest", "--cacert", "/nonexistent/ca.pem", "https://a.test/" },
             { "manifest", "--proxy", "x", "https://a.test/" },
         }) {
        auto run = run_dev(args);
        EXPECT_EQ(run.status, 2) << args.back();
        EXPECT_EQ(run.out, "");
    }
    // The argument is a JSON string holding one blank. It is well formed, so the blank address is
    // refused as an ordinary answer.
    auto empty = run_dev({ "manifest", "--json", "\" \"" });
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "{\"message\":\"请输入应用 URL\",\"ok\":false}\n");
}

// HTTPS with a certificate authority made in the test and trusted only through --cacert.
TEST(DevManifestTls, TrustsTheGivenAuthorityBesideTheSystemOnes)
{
    testing_support::TempDir dir;
    auto sh = [&](std::string const& command) {
        return std::system(("cd '" + dir.path().string() + "' && " + command + " >/dev/null 2>&1").c_str());
    };
    // The authority signs itself; CA:TRUE and keyCertSign let it issue the server certificate
    // below.
    ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
                 "-out ca.pem -days 2 -subj '/CN=Nimbrel Test CA' -addext basicConstraints=critical,CA:TRUE "
                 "-addext keyUsage=critical,keyCertSign"),
        0);
    ASSERT_EQ(sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
                 "-subj /CN=app.test"),
        0);
    // TLS clients match the host against subjectAltName, so app.test has to stand here and not
    // just in the subject.
    testing_support::write_file(dir / "ext", "subjectAltName=DNS:app.test\nbasicConstraints=CA:FALSE\n");
    ASSERT_EQ(sh("openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
                 "-extfile ext"),
        0);

    httplib::SSLServer server((dir / "srv.pem").c_str(), (dir / "srv.key").c_str());
    ASSERT_TRUE(server.is_valid());
    add_routes(server);
    // Binding before the thread starts makes the port known for the addresses below.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });

    std::string resolve = "app.test:" + std::to_string(port) + ":127.0.0.1";
    std::string url = "https://app.test:" + std::to_string(port) + "/app/";
    auto trusted = run_dev({ "manifest", "--resolve", resolve, "--cacert", (dir / "ca.pem").string(), url });
    auto untrusted = run_dev({ "manifest", "--resolve", resolve, url });
    // The server stops and the thread is joined before the next ASSERT: a failed one returns at
    // once, and destroying a thread that is still joinable ends the whole process.
    server.stop();
    thread.join();

    ASSERT_EQ(trusted.status, 0) << trusted.out;
    auto out = Json::parse(trusted.out);
    EXPECT_EQ(out["preview"]["origin"], "https://app.test:" + std::to_string(port));
    EXPECT_EQ(out["icon_ext"], "webp");

    EXPECT_EQ(untrusted.status, 1);
    auto refused = Json::parse(untrusted.out);
    // Just the prefix is checked, as the rest describes the TLS failure.
    EXPECT_TRUE(refused["message"].get<std::string>().starts_with("请求失败: ")) << untrusted.out;
}

}
}
