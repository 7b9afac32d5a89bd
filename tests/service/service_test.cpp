/*
 * Tests how a service request is parsed, approved and run as real processes. JSON becomes a
 * ServiceLaunch, its hash together with the file's digest is compared with the stored approval,
 * and the loaded program image goes to ServiceTable::start, which answers with a port. The scripts
 * write their pids to files, and the tests then ask the system whether those processes live. Where
 * a call has already waited for the end, as a restart or a failed start does, tests check alive()
 * at once; elsewhere they wait with ends().
 */
#include "service/service_launch.h"
#include "service/service_table.h"
#include "support/file_watch.h"
#include "support/process_end.h"
#include "support/temp_dir.h"
#include "util/hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace nimbrel {
namespace {

using testing_support::TempDir;
// A stop only signals; the tree ends off the caller's thread within the grace: tests wait for
// each process's end.
using testing_support::alive;
using testing_support::ends;
using testing_support::wait_for_file;
using namespace std::chrono_literals;

// ---- argument rules ----------------------------------------------------------------------

struct SpecCase {
    // Becomes part of the test's name, so it must be unique and use letters, digits and
    // underscores.
    char const* name;
    char const* args;
    char const* message; // nullptr: accepted
};

class ReadServiceStart : public testing::TestWithParam<SpecCase> { };

// Each refusal has the code einval; the text alone tells which rule was broken. The first broken
// rule wins, so a case with two faults fixes their order.
TEST_P(ReadServiceStart, AppliesTheRulesInOrder)
{
    auto const& c = GetParam();
    auto read = read_service_start(Json::parse(c.args));
    if (c.message) {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code, ErrorCode::einval);
        EXPECT_EQ(read.error().message, c.message);
    } else {
        EXPECT_TRUE(read.has_value()) << read.error().message;
    }
}

// The two long ids sit on either side of the limit: 32 letters pass, 33 do not. {PORT} does not
// count as the placeholder, since case matters. A health value that is not text is accepted, while
// a text must begin with a slash.
INSTANTIATE_TEST_SUITE_P(Table, ReadServiceStart,
    testing::Values(SpecCase { "ok", R"({"id":"a-1_b","exe":"/x","args":["--port={port}"]})", nullptr },
        SpecCase { "no_id", R"({"exe":"/x","args":["{port}"]})", "缺少参数: id" },
        SpecCase { "id_number", R"({"id":7,"exe":"/x","args":["{port}"]})", "缺少参数: id" },
        SpecCase { "upper", R"({"id":"Music","exe":"/x","args":["{port}"]})",
            "id 须为 1-32 位小写字母/数字/-/_，且以字母开头" },
        SpecCase { "digit_first", R"({"id":"9lives","exe":"/x","args":["{port}"]})",
            "id 须为 1-32 位小写字母/数字/-/_，且以字母开头" },
        SpecCase { "thirty_three", R"({"id":"abcdefghijklmnopqrstuvwxyzabcdefg","exe":"/x","args":["{port}"]})",
            "id 须为 1-32 位小写字母/数字/-/_，且以字母开头" },
        SpecCase { "thirty_two", R"({"id":"abcdefghijklmnopqrstuvwxyzabcdef","exe":"/x","args":["{port}"]})", nullptr },
        SpecCase { "no_exe", R"({"id":"a","args":["{port}"]})", "缺少参数: exe" },
        // exe is checked before args.
        SpecCase { "no_exe_bad_args", R"({"id":"a","args":5})", "缺少参数: exe" },
        SpecCase { "args_missing", R"({"id":"a","exe":"/x"})", "args 必须是字符串数组" },
        SpecCase { "args_mixed", R"({"id":"a","exe":"/x","args":["{port}",1]})", "args 必须是字符串数组" },
        SpecCase { "args_empty", R"({"id":"a","exe":"/x","args":[]})", "args 不能为空" },
        SpecCase {
            "args_no_port", R"({"id":"a","exe":"/x","args":["--port","{PORT}"]})", "args 必须包含 {port} 占位符" },
        SpecCase {
            "health_relative", R"({"id":"a","exe":"/x","args":["{port}"],"health":"ok"})", "health 必须以 / 开头" },
        SpecCase { "health_not_text", R"({"id":"a","exe":"/x","args":["{port}"],"health":3})", nullptr }),
    [](auto const& param_info) { return std::string(param_info.param.name); });

TEST(ServiceLaunch, DefaultsAndPortSubstitution)
{
    // No exe is needed here, unlike for read_service_start. A missing health path becomes "/", and
    // each {port} inside an argument is replaced, twice in the last one.
    auto launch
        = read_service_launch(Json::parse(R"({"id":"a","args":["-p","{port}","--url=http://x:{port}/{port}"]})"));
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->health, "/");
    EXPECT_EQ(
        substitute_port(launch->args, 8123), (std::vector<std::string> { "-p", "8123", "--url=http://x:8123/8123" }));
}

TEST(ServiceRoute, SplitsIdAndTail)
{
    struct Case {
        char const* url;
        // nullptr marks an address that is not a service route. For the others the tail keeps its
        // slashes and query, and is empty when nothing follows the id.
        char const* id;
        char const* tail;
    } cases[] = {
        { "https://svc.localhost/media/api?x=1", "media", "/api?x=1" },
        { "https://svc.localhost/media", "media", "" },
        { "https://SVC.localhost/media/a/b/", "media", "/a/b/" },
        { "https://svc.localhost/", nullptr, nullptr },
        { "https://svc.localhost", nullptr, nullptr },
        { "https://other.localhost/media", nullptr, nullptr },
    };
    for (auto const& c : cases) {
        auto route = service_route_of(c.url);
        if (!c.id) {
            EXPECT_FALSE(route.has_value()) << c.url;
            continue;
        }
        ASSERT_TRUE(route.has_value()) << c.url;
        EXPECT_EQ(route->id, c.id);
        EXPECT_EQ(route->tail, c.tail);
    }
}

// ---- approvals ---------------------------------------------------------------------------

TEST(ServiceApproval, BindsPathArgumentsHealthAndContent)
{
    // The next four comparisons each change one input against this hash, so leaving any of them
    // out of the hash would fail its own line.
    auto base = service_approval_hash("/opt/s", { "a", "{port}" }, "/h", "d1");
    EXPECT_EQ(base.size(), 64u);
    EXPECT_NE(base, service_approval_hash("/opt/t", { "a", "{port}" }, "/h", "d1"));
    EXPECT_NE(base, service_approval_hash("/opt/s", { "a ", "{port}" }, "/h", "d1"));
    EXPECT_NE(base, service_approval_hash("/opt/s", { "a", "{port}" }, "/h2", "d1"));
    EXPECT_NE(base, service_approval_hash("/opt/s", { "a", "{port}" }, "/h", "d2"));
    // Field boundaries cannot be moved: joining or splitting arguments changes the hash.
    EXPECT_NE(service_approval_hash("/s", { "ab", "{port}" }, "/", "d"),
        service_approval_hash("/s", { "a", "b{port}" }, "/", "d"));
    // Simply joined, both lists would read a{port}. The hash has to cover where one argument ends
    // and the next begins.
    EXPECT_NE(
        service_approval_hash("/s", { "a", "{port}" }, "/", "d"), service_approval_hash("/s", { "a{port}" }, "/", "d"));
}

class ServiceFiles : public testing::Test {
protected:
    TempDir dir;
    std::string exe = (dir / "svc.py").string();
    // Nothing is started with this launch, so "pids" can stay plain text; RunningService passes a
    // real path in its place.
    ServiceLaunch launch { "tiny", { "{port}", "pids", "ok" }, "/health" };

    void SetUp() override
    {
        std::filesystem::copy_file(std::string(NIMBREL_SOURCE_DIR) + "/tests/service/tiny_service.py", exe);
    }

    // The program as a start reads it.
    ProgramImage program()
    {
        // A failed load is recorded and yields an empty image, because a failed result has no
        // value to move out.
        auto image = load_program(exe);
        EXPECT_TRUE(image.has_value()) << image.error().message;
        return image ? std::move(*image) : ProgramImage();
    }

    // Hashes the file as it is at the time of the call. To keep an approval of the old content,
    // call this before changing the file.
    std::string approve()
    {
        auto digest = executable_digest(exe);
        EXPECT_TRUE(digest.has_value());
        return service_approval_hash(exe, launch.args, launch.health, *digest);
    }
};

TEST_F(ServiceFiles, ApprovalIsRecheckedAgainstTheFile)
{
    auto stored = approve();
    EXPECT_TRUE(load_approved_program(stored, exe, launch).has_value());

    // The various reasons for refusal share one code and one message, so a caller cannot tell them
    // apart.
    auto expect_refused = [&](std::optional<std::string> const& hash, ServiceLaunch const& asked) {
        auto checked = load_approved_program(hash, exe, asked);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().code, ErrorCode::eperm);
        EXPECT_EQ(checked.error().message, "扩展启动参数未确认或已变化，请重新安装确认");
    };
    // No approval was stored at all.
    expect_refused(std::nullopt, launch);
    // An approval in the old 8-digit form never matches: the user confirms again.
    expect_refused(std::string("1a2b3c4d"), launch);
    ServiceLaunch other_args = launch;
    // One trailing space is enough to make it another argument list.
    other_args.args[2] = "ok ";
    expect_refused(stored, other_args);

    // The same path with other content (the app had write access and replaced the program).
    std::ofstream(exe, std::ios::app) << "# changed\n";
    expect_refused(stored, launch);
}

TEST_F(ServiceFiles, TheExecutableMustBeARegularFileNotALink)
{
    auto link = (dir / "link.py").string();
    std::filesystem::create_symlink(exe, link);
    // The approval belongs to `exe`, so its hash would not match these paths either. Getting
    // enoent and not eperm shows that the kind of file is checked before the hash. The link is
    // refused although it points to a valid program.
    for (auto const& path : { link, dir.path().string(), (dir / "missing").string() }) {
        auto checked = load_approved_program(approve(), path, launch);
        ASSERT_FALSE(checked.has_value()) << path;
        EXPECT_EQ(checked.error().code, ErrorCode::enoent);
        EXPECT_EQ(checked.error().message, "扩展 exe 不存在，请重新安装");
    }
}

// ---- running services --------------------------------------------------------------------

// The (service, helper) pid pairs the script wrote, one line per start.
std::vector<std::pair<pid_t, pid_t>> read_pids(std::filesystem::path const& file)
{
    // A missing file gives an empty list, so this can be polled while a service is still starting.
    std::vector<std::pair<pid_t, pid_t>> pairs;
    std::ifstream in(file);
    pid_t service = 0;
    pid_t helper = 0;
    while (in >> service >> helper) {
        pairs.emplace_back(service, helper);
    }
    return pairs;
}

class RunningService : public ServiceFiles {
protected:
    // Base class members are built first, so `dir` is ready here.
    std::string pids = (dir / "pids").string();

    // The mode is the script's third argument and picks how it behaves. The id stays "tiny" in
    // each of them, and lookups and stops below use it.
    ServiceLaunch spec_for(char const* mode) { return ServiceLaunch { "tiny", { "{port}", pids, mode }, "/health" }; }
};

TEST_F(RunningService, StartsHealthyAndStopEndsTheWholeTree)
{
    for (char const* mode : { "ok", "escape", "stubborn" }) {
        SCOPED_TRACE(mode);
        // The script adds a line per start, and the check for exactly one line needs a file
        // without those of the previous mode.
        std::filesystem::remove(pids);
        ServiceTable table(ServiceTimings { .term_grace = 300ms });
        auto port = table.start("app1", exe, program(), spec_for(mode));
        ASSERT_TRUE(port.has_value()) << port.error().message;
        EXPECT_EQ(table.lookup("app1", "tiny"), *port);
        // Entries belong to an app and an id together: the same id under another app finds
        // nothing.
        EXPECT_FALSE(table.lookup("app2", "tiny"));
        auto started = read_pids(pids);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_TRUE(alive(started[0].first));
        EXPECT_TRUE(alive(started[0].second));

        EXPECT_TRUE(table.stop("app1", "tiny"));
        // The entry leaves the table at once, while the processes may still be using their grace;
        // their end is awaited next.
        EXPECT_FALSE(table.lookup("app1", "tiny"));
        EXPECT_TRUE(ends(started[0].first));
        EXPECT_TRUE(ends(started[0].second));
        EXPECT_FALSE(table.lookup("app1", "tiny"));
        // Nothing is left to stop, which is reported as false.
        EXPECT_FALSE(table.stop("app1", "tiny"));
    }
}

TEST_F(RunningService, RestartReplacesTheRunningProcess)
{
    ServiceTable table(ServiceTimings { .term_grace = 300ms });
    auto first = table.start("app1", exe, program(), spec_for("ok"));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    auto second = table.start("app1", exe, program(), spec_for("ok"));
    ASSERT_TRUE(second.has_value()) << second.error().message;
    auto started = read_pids(pids);
    ASSERT_EQ(started.size(), 2u);
    // No waiting here: start ends the old service and its helper before it returns with the new
    // one, so both must be dead already.
    EXPECT_FALSE(alive(started[0].first));
    EXPECT_FALSE(alive(started[0].second));
    EXPECT_TRUE(alive(started[1].first));
    EXPECT_EQ(table.lookup("app1", "tiny"), *second);
    // Takes just the app, with no service id.
    table.stop_app("app1");
    EXPECT_TRUE(ends(started[1].first));
    EXPECT_TRUE(ends(started[1].second));
}

TEST_F(RunningService, AFailingHealthCheckEndsEachAttempt)
{
    // The limit of 1s shows up in the error text as whole seconds. With 50ms between probes, about
    // 20 fit into one attempt.
    ServiceTable table(ServiceTimings { .health_limit = 1s, .probe_pause = 50ms, .term_grace = 300ms });
    auto port = table.start("app1", exe, program(), spec_for("notfound"));
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error().code, ErrorCode::eio);
    EXPECT_EQ(port.error().message, "扩展启动后 1 秒内健康检查未通过（/health）");
    EXPECT_FALSE(table.lookup("app1", "tiny"));
    // Three attempts, each ended with everything it started (a slow start may not get to write).
    auto started = read_pids(pids);
    EXPECT_LE(started.size(), 3u);
    // Checked without waiting, because start returns after the processes of its failed attempts
    // have ended.
    for (auto [service, helper] : started) {
        EXPECT_FALSE(alive(service));
        EXPECT_FALSE(alive(helper));
    }
}

TEST_F(RunningService, AStartInProgressGivesUpWhenTheShellQuits)
{
    // 600s cannot run out during the test, so it is the shutdown that makes start return and not
    // the health limit.
    ServiceTable table(ServiceTimings { .health_limit = 600s, .probe_pause = 20ms, .term_grace = 300ms });
    // Begins as a success, so the later check for an error proves that the thread stored its
    // result. The join before that check makes the read correct without a lock.
    Result<std::uint16_t> port = std::uint16_t { 0 };
    std::thread starter([&] { port = table.start("app1", exe, program(), spec_for("notfound")); });
    // The service is up (it wrote its pids) but never becomes healthy.
    wait_for_file(pids, [&] { return !read_pids(pids).empty(); });
    // Called while start is still waiting on the other thread; start then gives up with an error
    // of its own.
    table.shutdown();
    starter.join();
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error().message, "启动扩展失败（" + exe + "）：壳正在退出");
    auto started = read_pids(pids);
    // One line means that no second attempt was made after the shutdown.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_FALSE(alive(started[0].first));
    EXPECT_FALSE(alive(started[0].second));
    EXPECT_FALSE(table.lookup("app1", "tiny"));
}

TEST_F(RunningService, AnExecutableThatCannotRunIsReported)
{
    ServiceTable table(ServiceTimings { .term_grace = 300ms });
    // Just the execute bits go. The program can still be read, so loading it succeeds and the
    // failure comes from start, with the system's own text.
    std::filesystem::permissions(exe,
        std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::remove);
    auto port = table.start("app1", exe, program(), spec_for("ok"));
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error().code, ErrorCode::eio);
    EXPECT_EQ(port.error().message, "启动扩展失败（" + exe + "）：Permission denied");
}

TEST_F(RunningService, TheTreeEndsWhenTheShellDies)
{
    // The child reports through this pipe once start has returned, so the parent reads the pid
    // file after it was written.
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        // Stands in for the shell: starts the service, reports, then waits to be killed.
        ::close(channel[0]);
        // This table lives in the child alone. SIGKILL runs no destructors, so ending the tree
        // cannot depend on code in the shell.
        ServiceTable table(ServiceTimings { .term_grace = 300ms });
        auto port = table.start("app1", exe, program(), spec_for("stubborn"));
        char answer = port ? 'y' : 'n';
        (void)::write(channel[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(channel[1]);
    // With the parent's own write end closed, a child that dies early makes the read return 0
    // where it would otherwise block.
    char answer = 0;
    ASSERT_EQ(::read(channel[0], &answer, 1), 1);
    ::close(channel[0]);
    ASSERT_EQ(answer, 'y');
    auto started = read_pids(pids);
    ASSERT_EQ(started.size(), 1u);
    ::kill(shell, SIGKILL);
    // Collects the dead child, so the shell is certain to be gone before the tree is checked.
    int status = 0;
    ::waitpid(shell, &status, 0);
    // The keeper ends the tree after its grace; wait for that without a time assertion.
    EXPECT_TRUE(ends(started[0].first));
    EXPECT_TRUE(ends(started[0].second));
}

// ---- what runs is what was approved --------------------------------------------------------

// The program changes under the shell between the check and a later attempt: by a write renamed
// over it, by rewriting its own file, or by a folder on its path turned into a link while the old
// copy takes its grace. Every attempt still runs the approved bytes.
TEST(ApprovedProgram, EveryAttemptRunsTheBytesThatWereChecked)
{
    for (std::string mode : { "replace", "rewrite", "relink" }) {
        SCOPED_TRACE(mode);
        TempDir dir;
        std::filesystem::create_directory(dir / "bin");
        // The program gets a folder of its own, so that folder can become a link while the log
        // beside it stays where it is.
        auto exe = (dir / "bin" / "changing_service.py").string();
        std::filesystem::copy_file(std::string(NIMBREL_SOURCE_DIR) + "/tests/service/changing_service.py", exe);
        auto log = (dir / "log").string();
        // The script is given the log, the mode and its own path, which is what it needs to make
        // the change itself.
        ServiceLaunch launch { "changing", { "{port}", log, mode, exe }, "/" };
        auto digest = executable_digest(exe);
        ASSERT_TRUE(digest);
        // Taken once, before anything changes; each start below is checked against this value.
        auto approval = service_approval_hash(exe, launch.args, launch.health, *digest);
        auto read_log = [&] {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        };
        // A grace of 5s leaves the old copy time to turn its folder into a link before it would be
        // killed.
        ServiceTable table(ServiceTimings { .health_limit = 5s, .probe_pause = 20ms, .term_grace = 5s });
        // Loads and checks the file anew for each start, as a real caller does. The image it gets
        // then serves each attempt within that start.
        auto start = [&]() -> Result<std::uint16_t> {
            auto program = load_approved_program(approval, exe, launch);
            if (!program) {
                return program.error();
            }
            return table.start("app1", exe, *program, launch);
        };

        if (mode == "relink") {
            ASSERT_TRUE(start());
            // The restart stops the old copy first, which turns the folder into a link meanwhile.
            auto again = start();
            ASSERT_TRUE(again) << again.error().message;
            // Proves that the change took place; without it, the two log lines would show nothing
            // about a changed path.
            EXPECT_TRUE(std::filesystem::is_symlink(dir / "bin"));
            EXPECT_EQ(read_log(), "approved\napproved\n");
        } else {
            auto started = start();
            // In these modes the health check does not pass, so start uses up its three attempts.
            // Three "approved" lines mean that the later attempts still ran the checked bytes.
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().message, "扩展启动后 5 秒内健康检查未通过（/）");
            EXPECT_EQ(read_log(), "approved\napproved\napproved\n");
            // The next start reads the changed file and refuses it.
            auto refused = load_approved_program(approval, exe, launch);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().code, ErrorCode::eperm);
        }
        table.stop_app("app1");
    }
}

TEST(ApprovedProgram, TheCopyCannotBeChangedThroughTheRunningService)
{
    TempDir dir;
    auto exe = (dir / "svc.sh").string();
    std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    auto image = load_program(exe);
    ASSERT_TRUE(image) << image.error().message;
    // What a script's interpreter reads through /dev/fd cannot be written, grown or cut.
    auto path = "/proc/self/fd/" + std::to_string(image->descriptor());
    // Opening through /proc/self/fd is a new open with its own access mode, whatever mode the
    // image's descriptor has. It may be refused; if it is granted, writing and cutting must fail.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        EXPECT_LT(::write(fd, "x", 1), 0);
        EXPECT_NE(::ftruncate(fd, 0), 0);
        ::close(fd);
    }
    // The image's digest and the file's agree, so an approval made from the file also fits the
    // loaded copy.
    EXPECT_EQ(image->digest(), *executable_digest(exe));
    EXPECT_TRUE(image->script());
}

// ---- nothing outlives the service ----------------------------------------------------------

std::vector<pid_t> read_chain(std::filesystem::path const& file)
{
    // A missing file gives an empty list, so the wait for 100 entries can begin before the script
    // has written any.
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

// A service whose descendants form a chain 100 deep, each in a session of its own and ignoring
// SIGTERM, in a process that plays the shell: stopped, quit, or killed.
TEST_F(RunningService, NoDescendantOutlivesStopQuitOrAKilledShell)
{
    // 's' stops the service, 'q' shuts the table down and 'k' kills the shell.
    for (char how : { 's', 'q', 'k' }) {
        SCOPED_TRACE(how);
        std::filesystem::remove(pids);
        // A file left from the last round would satisfy the wait for 100 pids with processes that
        // are already dead.
        std::filesystem::remove(pids + ".chain");
        // One pipe in each direction: to_parent carries the start's result and later "d" for done,
        // to_child the command.
        int to_parent[2];
        int to_child[2];
        ASSERT_EQ(::pipe(to_parent), 0);
        ASSERT_EQ(::pipe(to_child), 0);
        pid_t shell = ::fork();
        ASSERT_GE(shell, 0);
        if (shell == 0) {
            ::close(to_parent[0]);
            ::close(to_child[1]);
            {
                // The inner block lets the table's destructor run, which _exit after it would
                // skip.
                ServiceTable table(ServiceTimings { .term_grace = 300ms });
                auto port = table.start("app1", exe, program(), spec_for("deep"));
                char answer = port ? 'y' : 'n';
                (void)!::write(to_parent[1], &answer, 1);
                char command = 0;
                // In the 'k' round no command is sent, so the child stays blocked here until it is
                // killed.
                if (::read(to_child[0], &command, 1) == 1) {
                    if (command == 's') {
                        table.stop("app1", "tiny");
                    } else {
                        table.shutdown();
                    }
                    // stop and shutdown may return before the processes have ended. Waiting here
                    // means that "d" tells the parent they are gone.
                    table.wait_for_ends();
                    (void)!::write(to_parent[1], "d", 1);
                }
            }
            ::_exit(0);
        }
        ::close(to_parent[1]);
        ::close(to_child[0]);
        char answer = 0;
        ASSERT_EQ(::read(to_parent[0], &answer, 1), 1);
        ASSERT_EQ(answer, 'y');
        // The service can answer as healthy before its chain is complete, so the parent waits for
        // the full count.
        wait_for_file(pids + ".chain", [&] { return read_chain(pids + ".chain").size() >= 100; });
        auto chain = read_chain(pids + ".chain");
        ASSERT_EQ(chain.size(), 100u);
        auto started = read_pids(pids);
        ASSERT_EQ(started.size(), 1u);
        // With the service and its helper, 102 processes are checked.
        chain.push_back(started[0].first);
        chain.push_back(started[0].second);

        if (how == 'k') {
            ::kill(shell, SIGKILL);
            // A killed shell cannot report that it is done, so each end is awaited one by one.
            for (pid_t pid : chain) {
                EXPECT_TRUE(ends(pid)) << pid;
            }
        } else {
            // The loop's letter is itself the command byte.
            ASSERT_EQ(::write(to_child[1], &how, 1), 1);
            char done = 0;
            ASSERT_EQ(::read(to_parent[0], &done, 1), 1);
            // The keeper reaped every one of them before it ended.
            int left = 0;
            for (pid_t pid : chain) {
                // Added up, so that a failure shows how many are left.
                left += alive(pid) ? 1 : 0;
            }
            EXPECT_EQ(left, 0);
        }
        ::close(to_parent[0]);
        ::close(to_child[1]);
        // Collects the child before the next round forks another.
        int status = 0;
        ::waitpid(shell, &status, 0);
    }
}

// A service that kills its keeper has ended: it leaves the table with what the keeper held, and
// its end is told like any other.
TEST_F(RunningService, AKilledKeeperEndsItsService)
{
    // The callback may run on another thread, so the list is kept under this lock. Lock, condition
    // and list are declared before the table and so outlive it, even for an end told during its
    // destruction.
    std::mutex lock;
    std::condition_variable ended;
    std::vector<ServiceEnd> ends_seen;
    ServiceTable table(ServiceTimings { .term_grace = 300ms });
    // Set before the start, so that an end cannot come before there is someone to hear it.
    table.set_on_end([&](ServiceEnd const& end) {
        std::lock_guard guard(lock);
        ends_seen.push_back(end);
        ended.notify_all();
    });
    auto port = table.start("app1", exe, program(), spec_for("stubborn"));
    ASSERT_TRUE(port) << port.error().message;
    auto started = read_pids(pids);
    ASSERT_EQ(started.size(), 1u);
    // The keeper is the service's parent, and its pid is the second field after the name in
    // /proc/<pid>/stat. The name stands in parentheses and may itself hold spaces or a
    // parenthesis, so reading starts after the last one: "12 (a b) S 7" gives state S and keeper
    // 7.
    std::ifstream stat("/proc/" + std::to_string(started[0].first) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string state;
    pid_t keeper = 0;
    fields >> state >> keeper;
    // kill with 0 would signal the test's own process group, and 1 is the system's first process.
    ASSERT_GT(keeper, 1);

    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    EXPECT_TRUE(ends(started[0].first));
    EXPECT_TRUE(ends(started[0].second));
    std::unique_lock guard(lock);
    // The table tells an end once the service has left it.
    ASSERT_TRUE(ended.wait_for(guard, 30s, [&] { return !ends_seen.empty(); }));
    EXPECT_FALSE(table.lookup("app1", "tiny"));
    // Told exactly once, although both the keeper and its service ended.
    ASSERT_EQ(ends_seen.size(), 1u);
    EXPECT_EQ(ends_seen[0].app_id, "app1");
    EXPECT_EQ(ends_seen[0].service_id, "tiny");
    EXPECT_EQ(ends_seen[0].port, *port);
}

}
}
