/*
 * Runs start-up inside a temporary directory tree, with console, dialogs, environment and clock
 * replaced through StartupIo, and checks what it returns, prints, shows and leaves on disk. A test
 * first plants files and adjusts Harness::io, then calls start(), which passes both to
 * run_startup; the results land in the out and err streams, in the RecordingUi lists and under the
 * temporary home. Tests about a second instance let further harnesses borrow the first one's
 * environment, so that they compete for the same lock while the first state stays in scope. The
 * command line tests call the parser directly and touch no files.
 */
#include "db/schema.h"
#include "shell/startup.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

namespace nimbrel {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Fixed values let the version test compare the whole printed text; `dirty = false` is what
// appears there as "(clean)".
constexpr BuildInfo test_build { .commit = "abc1234",
    .dirty = false,
    .commit_at = "2026-12-01",
    .built = "2026-12-02T03:04:05Z",
    .profile = "release",
    .target = "x86_64-linux-gnu" };

// Records what start-up shows; the folder picker answers from `pick`.
struct RecordingUi final : StartupUi {
    // Each entry is "title|body", so one string comparison covers both parts of a box.
    std::vector<std::string> infos;
    std::vector<std::string> errors;
    // Gets one entry per picker call, so its size also tells how often the user was asked.
    std::vector<std::filesystem::path> picker_starts;
    std::vector<std::string> notes;
    // Left empty, it plays a user who cancels the picker.
    std::optional<std::filesystem::path> pick;

    void show_info(std::string_view title, std::string_view body) override
    {
        infos.push_back(std::string(title) + "|" + std::string(body));
    }
    void show_error(std::string_view title, std::string_view body) override
    {
        errors.push_back(std::string(title) + "|" + std::string(body));
    }
    std::optional<std::filesystem::path> pick_folder(
        std::string_view title, std::filesystem::path const& start, std::string_view note) override
    {
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
        // so only compiles in a function returning void.
        EXPECT_EQ(title, "选择 Nimbrel 数据目录（Data Root）");
        notes.push_back(std::string(note));
        picker_starts.push_back(start);
        return pick;
    }
};

// Member order matters here: `io` refers to `out`, `err` and `ui`, so they are declared before it,
// and `home` comes first so that it is destroyed last. The constructor's lambdas capture `this`,
// so a Harness has to stay at one address; code that hands one on does so through a unique_ptr.
struct Harness {
    TempDir home;
    std::ostringstream out;
    std::ostringstream err;
    RecordingUi ui;
    std::int64_t clock { 0 };
    // Called after each fake sleep with the new clock value, so a test can change the disk at a
    // chosen moment of a wait.
    std::function<void(std::int64_t)> on_sleep;
    // These values go by position, so a field added to or moved within StartupIo must be matched
    // here. The constructor then fills in the environment and the clock functions; `hand_over` is
    // set only by the test that needs it.
    StartupIo io { out, err, ui, {}, true, false, nullptr, nullptr, nullptr };

    Harness()
    {
        // All paths point into the temporary home, so a run does not touch the real user's
        // configuration or data. The runtime directory is not set here; tests that need one assign
        // it before start().
        io.env = { .appdata = (home / "roaming").string(),
            .userprofile = (home / "profile").string(),
            .xdg_config_home = {},
            .home = {},
            .temp_dir = home / "tmp" };
        // The profile and temporary directories exist from the beginning, but "roaming"
        // deliberately does not: tests check whether start-up creates it, or put a file in its
        // place.
        std::filesystem::create_directories(home / "profile");
        std::filesystem::create_directories(home / "tmp");
        io.monotonic_ms = [this] { return clock; };
        // Sleeping only moves the clock forward, so a ten-second wait finishes at once. The clock
        // advances before on_sleep runs, so the callback sees the time at which the sleep ends.
        io.sleep_ms = [this](int ms) {
            clock += ms;
            if (on_sleep) {
                on_sleep(clock);
            }
        };
    }

    std::filesystem::path config_file() const { return home / "roaming" / "Nimbrel" / "config.json"; }

    // `args` holds the switches alone, with no program name in front. Changes to `io` must be made
    // before this call to have an effect on it.
    std::optional<StartupState> start(std::vector<char const*> args) { return run_startup(args, io, test_build); }

    // Saves a configuration naming `data_root` but does not create that folder, so a test chooses
    // whether it exists. A failed ASSERT leaves only this function, and the calling test carries
    // on.
    void configure(std::filesystem::path const& data_root)
    {
        ShellConfig config;
        config.data_root = data_root;
        ASSERT_TRUE(save_config(config_file(), config).has_value());
    }
};

// Reads the schema version straight from the file, independently of the code under test. Opening
// read-only without the create flag means the check cannot make a missing database appear.
std::int64_t user_version(std::filesystem::path const& file)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    // The column has to be read before the statement is finalized, and the statement finalized
    // before the close, since sqlite3_close refuses a connection with open statements.
    auto version = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return version;
}

TEST(CommandLine, Precedence)
{
    using Action = CommandLine::Action;
    struct Case {
        std::vector<char const*> args;
        Action action;
        bool autostart;
    };
    // With --help and -V together the answer is version, although help came first. --autostart is
    // still recorded next to --version. In the last row the wrong case, the "=1" form and the
    // stray word all count for nothing, leaving a plain start with autostart false.
    for (auto const& c : std::vector<Case> {
             { {}, Action::start, false },
             { { "--autostart" }, Action::start, true },
             { { "--autostart", "--version" }, Action::version, true },
             { { "--help", "-V" }, Action::version, false },
             { { "-h" }, Action::help, false },
             { { "--HELP", "-v", "--autostart=1", "stray" }, Action::start, false },
         }) {
        auto line = parse_command_line(c.args);
        EXPECT_EQ(line.action, c.action) << c.args.size();
        EXPECT_EQ(line.autostart, c.autostart);
    }
}

TEST(CommandLine, LaunchRequests)
{
    using Kind = LaunchRequest::Kind;
    // A well-formed id for the table below: sixteen lowercase hexadecimal digits.
    constexpr char const* id = "0123456789abcdef";
    struct Case {
        std::vector<char const*> args;
        std::optional<LaunchRequest> request;
    };
    // A valid --open wins over --panel in either order. An --open with a missing or malformed id,
    // such as one with a "../" prefix or in capitals, falls back to showing the panel rather than
    // being dropped. "--open=ID" as one word is not recognised at all, so it yields no request.
    for (auto const& c : std::vector<Case> {
             { {}, std::nullopt },
             { { "--autostart" }, std::nullopt },
             { { "--panel" }, LaunchRequest { Kind::panel, {} } },
             { { "--open", id }, LaunchRequest { Kind::open_app, id } },
             { { "--panel", "--open", id }, LaunchRequest { Kind::open_app, id } },
             { { "--open", id, "--panel" }, LaunchRequest { Kind::open_app, id } },
             { { "--open" }, LaunchRequest { Kind::panel, {} } },
             { { "--open", "../0123456789abcdef" }, LaunchRequest { Kind::panel, {} } },
             { { "--open", "0123456789ABCDEF" }, LaunchRequest { Kind::panel, {} } },
             { { "--open=0123456789abcdef" }, std::nullopt },
             { { "--PANEL", "open", id }, std::nullopt },
         }) {
        // The check on `c.args.empty()` keeps the failure message from indexing into the first
        // row, which has no arguments.
        EXPECT_EQ(parse_command_line(c.args).request, c.request) << c.args.size() << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(Startup, VersionAndHelpAnswerWithoutTakingTheLock)
{
    Harness h;
    EXPECT_FALSE(h.start({ "--autostart", "--version" }).has_value());
    EXPECT_EQ(h.out.str(),
        "Nimbrel 0.4.0\n"
        "  commit    abc1234 (clean)\n"
        "  commit_at 2026-12-01\n"
        "  built     2026-12-02T03:04:05Z\n"
        "  profile   release\n"
        "  target    x86_64-linux-gnu\n"
        "  bridge    0.4\n"
        "  repo      https://github.com/nimbrel/nimbrel\n");
    // The lock and the configuration both live below "roaming", so its absence shows that neither
    // was touched.
    EXPECT_FALSE(std::filesystem::exists(h.home / "roaming")) << "nothing is created for --version";

    Harness help;
    EXPECT_FALSE(help.start({ "-h" }).has_value());
    // The Linux build speaks of its own command and paths, and of its launcher switches.
    EXPECT_TRUE(
        help.out.str().starts_with("Nimbrel 0.4.0 — 远程 PWA 应用壳（Linux 托盘）\n\n用法:\n  nimbrel [选项]\n"));
    EXPECT_NE(help.out.str().find("\n  --open APP_ID     "), std::string::npos);
    EXPECT_NE(help.out.str().find("\n  --panel           显示面板\n"), std::string::npos);
    EXPECT_TRUE(help.out.str().ends_with("  审计日志  <Data Root>/audit/shell-YYYYMMDD.jsonl\n"));
    // The single backslash catches a Windows-style path of whatever kind in the Linux help text.
    for (auto const* windows_only : { "nimbrel.exe", "%USERPROFILE%", "%APPDATA%", "\\" }) {
        EXPECT_EQ(help.out.str().find(windows_only), std::string::npos) << windows_only;
    }
}

TEST(Startup, VersionWithoutConsoleGoesToABoxUnlessSuppressed)
{
    Harness h;
    // With no console the version text moves to an info box and `out` stays empty. Setting
    // `no_dialog` as well, as below, silences the box too, and the start still ends without a
    // state.
    h.io.console_attached = false;
    EXPECT_FALSE(h.start({ "-V" }).has_value());
    ASSERT_EQ(h.ui.infos.size(), 1u);
    EXPECT_TRUE(h.ui.infos[0].starts_with("Nimbrel|Nimbrel 0.4.0\n  commit    abc1234 (clean)"));
    EXPECT_EQ(h.out.str(), "");

    Harness quiet;
    quiet.io.console_attached = false;
    quiet.io.no_dialog = true;
    EXPECT_FALSE(quiet.start({ "--version" }).has_value());
    EXPECT_TRUE(quiet.ui.infos.empty());
    EXPECT_EQ(quiet.out.str(), "");
}

TEST(Startup, FirstStartCancelledPickerUsesAndRecordsTheDefault)
{
    Harness h;
    // `pick` is empty, so the picker reports a cancel and start-up goes on with NimbrelData under
    // the profile folder.
    auto state = h.start({});
    ASSERT_TRUE(state.has_value()) << h.err.str();
    auto root = h.home / "profile" / "NimbrelData";
    ASSERT_EQ(h.ui.picker_starts.size(), 1u);
    EXPECT_EQ(h.ui.picker_starts[0], h.home / "profile");
    // The picker says what the folder is for and where cancelling leaves the data.
    ASSERT_EQ(h.ui.notes.size(), 1u);
    EXPECT_NE(h.ui.notes[0].find("审计日志"), std::string::npos) << h.ui.notes[0];
    EXPECT_NE(h.ui.notes[0].find("取消则使用默认位置：" + root.string()), std::string::npos) << h.ui.notes[0];
    EXPECT_EQ(state->data_root.path(), root);
    for (auto name : { "apps", "shared", "webview", "audit", "shell.db" }) {
        EXPECT_TRUE(std::filesystem::exists(root / name)) << name;
    }
    // A new file and one migrated from version 2 both end at 4, so a new schema version changes
    // this number here and in the migration test.
    EXPECT_EQ(user_version(root / "shell.db"), 4);
    // Loading the file again shows that the default was saved, not merely used for this run.
    EXPECT_EQ(*load_config(h.config_file()).data_root, root);
    EXPECT_EQ(h.out.str(), "Nimbrel 已启动，Data Root = " + root.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(root / "shell.db.bak-v0")) << "a new file needs no backup";
}

TEST(Startup, PickedFolderBecomesTheDataRoot)
{
    Harness h;
    // The folder does not exist yet; start-up has to create it before it can serve as the data
    // root.
    h.ui.pick = h.home / "picked";
    auto state = h.start({});
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->data_root.path(), h.home / "picked");
    EXPECT_EQ(*load_config(h.config_file()).data_root, h.home / "picked");
}

TEST(Startup, ConfiguredMissingDataRootAsksAgainInNormalMode)
{
    Harness h;
    // "gone" is saved in the configuration but never created. A normal start asks again and
    // replaces the entry, where an autostart start would wait and then skip.
    h.configure(h.home / "gone");
    h.ui.pick = h.home / "new";
    ASSERT_TRUE(h.start({}).has_value());
    EXPECT_EQ(h.ui.picker_starts.size(), 1u);
    EXPECT_EQ(*load_config(h.config_file()).data_root, h.home / "new");
}

TEST(Startup, SecondInstanceIsRefused)
{
    Harness h;
    h.configure(h.home / "root");
    std::filesystem::create_directories(h.home / "root");
    // `first` stays in scope to the end of the test, so the later starts meet a running instance.
    auto first = h.start({});
    ASSERT_TRUE(first.has_value());

    Harness second;
    // Sharing the environment makes both harnesses resolve to the same configuration directory and
    // hence the same lock. With no runtime directory set and no `hand_over`, the refusal ends in a
    // box.
    second.io.env = h.io.env;
    EXPECT_FALSE(second.start({}).has_value());
    ASSERT_EQ(second.ui.infos.size(), 1u);
    EXPECT_EQ(second.ui.infos[0], "Nimbrel|Nimbrel 已在运行。请从任务栏托盘图标打开面板。");

    Harness silent;
    silent.io.env = h.io.env;
    EXPECT_FALSE(silent.start({ "--autostart" }).has_value());
    EXPECT_TRUE(silent.ui.infos.empty());
    EXPECT_EQ(silent.out.str(), "");
}

TEST(Startup, ASecondStartHandsItsRequestToTheRunningShell)
{
    Harness h;
    h.configure(h.home / "root");
    std::filesystem::create_directories(h.home / "root");
    std::filesystem::create_directories(h.home / "run");
    // Must be set before the first start, because the socket path is worked out from the runtime
    // directory together with the configuration directory.
    h.io.env.xdg_runtime_dir = (h.home / "run").string();
    auto first = h.start({ "--open", "0123456789abcdef" });
    ASSERT_TRUE(first.has_value());
    // The first start keeps its own request for the shell, and names the channel it listens on.
    EXPECT_EQ(first->launch_request, (LaunchRequest { LaunchRequest::Kind::open_app, "0123456789abcdef" }));
    auto const socket = launch_socket_path(h.io.env.xdg_runtime_dir, h.home / "roaming" / "Nimbrel");
    ASSERT_TRUE(socket);
    EXPECT_EQ(first->launch_socket, socket);

    struct Handed {
        std::filesystem::path socket;
        LaunchRequest request;
    };
    // Shared by all the later starts, so the index follows the order of the calls: the plain start
    // is 0, the --open start is 1, and the autostart start adds nothing.
    std::vector<Handed> handed;
    // Starts another instance against the first one's environment and returns its harness for
    // inspection. `outcome` is what the fake hand-over reports; it is captured by value because
    // the lambda lives on in the returned harness after this parameter is gone.
    auto second_start = [&](std::vector<char const*> args, Result<void> outcome) {
        auto second = std::make_unique<Harness>();
        second->io.env = h.io.env;
        second->io.hand_over = [&, outcome](std::filesystem::path const& path, LaunchRequest const& request) {
            handed.push_back({ path, request });
            return outcome;
        };
        EXPECT_FALSE(second->start(args).has_value());
        return second;
    };
    auto plain = second_start({}, {});
    EXPECT_TRUE(plain->ui.infos.empty()) << "the running shell shows its panel instead of a box";
    auto open = second_start({ "--open", "fedcba9876543210" }, {});
    EXPECT_TRUE(open->ui.infos.empty());
    auto silent = second_start({ "--autostart" }, {});
    ASSERT_EQ(handed.size(), 2u) << "an autostart start asks nothing of the running shell";
    EXPECT_EQ(handed[0].socket, *socket);
    // A start without arguments carries no request of its own, so it is handed over as a request
    // for the panel.
    EXPECT_EQ(handed[0].request, (LaunchRequest { LaunchRequest::Kind::panel, {} }));
    EXPECT_EQ(handed[1].request, (LaunchRequest { LaunchRequest::Kind::open_app, "fedcba9876543210" }));

    // A shell that cannot be reached leaves the user the old advice.
    auto unreachable = second_start({ "--panel" }, Error::io("connect: No such file or directory"));
    ASSERT_EQ(unreachable->ui.infos.size(), 1u);
    EXPECT_EQ(unreachable->ui.infos[0], "Nimbrel|Nimbrel 已在运行。请从任务栏托盘图标打开面板。");
    EXPECT_EQ(unreachable->err.str(), "无法联系运行中的 Nimbrel: connect: No such file or directory\n");
}

TEST(Startup, LockMovesToTheRuntimeDirectoryOnlyWhenTheConfigurationDirectoryCannotBeMade)
{
    Harness h;
    // The configuration directory cannot exist: its parent is a file.
    write_file(h.home / "roaming", "not a directory");
    std::filesystem::create_directories(h.home / "run");
    h.io.env.xdg_runtime_dir = (h.home / "run").string();
    // The fallback lock is enough for a full start, even though nothing can be saved below
    // "roaming".
    auto state = h.start({});
    ASSERT_TRUE(state.has_value()) << h.err.str();
    EXPECT_TRUE(std::filesystem::exists(h.home / "run" / "nimbrel.lock"));
    EXPECT_FALSE(std::filesystem::exists(h.home / "tmp" / "nimbrel.lock")) << "never the shared temporary directory";

    // This harness has no runtime directory either, so there is no place left for the lock and
    // start-up fails, with the cause in both `err` and an error box.
    Harness nowhere;
    write_file(nowhere.home / "roaming", "not a directory");
    EXPECT_FALSE(nowhere.start({}).has_value());
    auto const why = (nowhere.home / "roaming").string() + ": Not a directory";
    EXPECT_EQ(nowhere.err.str(), "无法获取单实例锁: " + why + "\n");
    EXPECT_EQ(nowhere.ui.errors, std::vector<std::string> { "Nimbrel 启动失败|无法获取单实例锁：\n" + why });
    EXPECT_TRUE(nowhere.ui.infos.empty()) << "not mistaken for a running instance";
    EXPECT_FALSE(std::filesystem::exists(nowhere.home / "tmp" / "nimbrel.lock"));
}

TEST(Startup, ALockFileThatCannotBeTrustedStopsStartup)
{
    // `plant` puts something unsuitable at the lock path, and `why` is the cause expected after
    // that path in the message. `elsewhere` is never created, so the link case dangles: opening
    // the lock through it with creation allowed would make the target appear, which is checked
    // below.
    struct Case {
        char const* name;
        std::function<void(std::filesystem::path const& lock, std::filesystem::path const& elsewhere)> plant;
        std::string why;
    };
    std::vector<Case> cases {
        { "directory", [](auto const& lock, auto const&) { std::filesystem::create_directories(lock); },
            "Is a directory" },
        { "link", [](auto const& lock, auto const& elsewhere) { std::filesystem::create_symlink(elsewhere, lock); },
            "锁文件是符号链接" },
        { "fifo", [](auto const& lock, auto const&) { ::mkfifo(lock.c_str(), 0600); }, "锁文件不是普通文件" },
    };
    // Only root may give a file to another user, so this case is added only when the tests run as
    // root.
    if (::geteuid() == 0) {
        cases.push_back({ "another user's file",
            [](auto const& lock, auto const&) {
                write_file(lock, "");
                ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
            },
            "锁文件属于其他用户" });
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both modes must refuse and write the same line to `err`; only the normal start also
        // shows a box.
        for (bool autostart : { false, true }) {
            Harness h;
            auto const lock = h.home / "roaming" / "Nimbrel" / "nimbrel.lock";
            // The parent has to exist before `plant` runs, since neither mkfifo nor create_symlink
            // makes missing directories.
            std::filesystem::create_directories(lock.parent_path());
            std::filesystem::create_directories(h.home / "run");
            // A usable runtime directory is on offer, so the later check proves that a bad lock
            // file does not trigger the fallback.
            h.io.env.xdg_runtime_dir = (h.home / "run").string();
            c.plant(lock, h.home / "tmp" / "elsewhere");
            // The data root is configured and present, leaving the lock as the only reason to
            // stop. That gives the missing shell.db its meaning.
            h.configure(h.home / "root");
            std::filesystem::create_directories(h.home / "root");

            EXPECT_FALSE(h.start(autostart ? std::vector<char const*> { "--autostart" } : std::vector<char const*> {})
                             .has_value());
            auto const why = lock.string() + ": " + c.why;
            EXPECT_EQ(h.err.str(), "无法获取单实例锁: " + why + "\n");
            if (autostart) {
                EXPECT_TRUE(h.ui.errors.empty());
            } else {
                EXPECT_EQ(h.ui.errors, std::vector<std::string> { "Nimbrel 启动失败|无法获取单实例锁：\n" + why });
            }
            EXPECT_TRUE(h.ui.infos.empty());
            EXPECT_FALSE(std::filesystem::exists(h.home / "tmp" / "elsewhere")) << "a link is not followed";
            EXPECT_FALSE(std::filesystem::exists(h.home / "run" / "nimbrel.lock")) << "no silent second location";
            EXPECT_FALSE(std::filesystem::exists(h.home / "root" / "shell.db")) << "nothing else starts";
        }
    }
}

TEST(Startup, WhatStartupCreatesIsOwnerOnly)
{
    using std::filesystem::perms;
    // Under this mask, modes left to the defaults would come out as 0755 for directories and 0644
    // for files, so the owner-only results must come from start-up itself. The mask belongs to the
    // whole process and is restored before the first ASSERT can leave the test.
    auto const old_mask = ::umask(022);
    Harness h;
    auto state = h.start({});
    ::umask(old_mask);
    ASSERT_TRUE(state.has_value()) << h.err.str();
    auto const root = h.home / "profile" / "NimbrelData";
    auto const owner_rw = perms::owner_read | perms::owner_write;
    EXPECT_EQ(std::filesystem::status(h.home / "roaming" / "Nimbrel").permissions(), perms::owner_all);
    EXPECT_EQ(std::filesystem::status(h.home / "roaming").permissions(), perms::owner_all);
    EXPECT_EQ(std::filesystem::status(h.config_file()).permissions(), owner_rw);
    EXPECT_EQ(std::filesystem::status(h.home / "roaming" / "Nimbrel" / "nimbrel.lock").permissions(), owner_rw);
    // The empty name stands for the data root itself, as `root / ""` is the same directory.
    for (auto name : { "", "apps", "shared", "webview", "audit" }) {
        EXPECT_EQ(std::filesystem::status(root / name).permissions(), perms::owner_all) << name;
    }
    EXPECT_EQ(std::filesystem::status(root / "shell.db").permissions(), owner_rw);
}

TEST(Startup, AConfigurationThatDoesNotLoadIsKeptBeforeThePickerSavesOverIt)
{
    Harness h;
    // Well-formed JSON, but "autostart" is a string. The file as a whole is then rejected, so its
    // data_root is not used and the picker opens.
    std::string const damaged = R"({"data_root":"/media/usb/NimbrelData","autostart":"yes"})";
    write_file(h.config_file(), damaged);
    h.ui.pick = h.home / "picked";
    ASSERT_TRUE(h.start({}).has_value());
    EXPECT_EQ(*load_config(h.config_file()).data_root, h.home / "picked");
    auto const bad = h.home / "roaming" / "Nimbrel" / "config.json.bad";
    // The kept copy must match byte for byte, so that the user can recover the old settings from
    // it.
    EXPECT_EQ(read_file(bad), damaged);
    EXPECT_EQ(h.err.str(), h.config_file().string() + " 无法读取，已保留为 " + bad.string() + "\n");
}

TEST(Startup, AFailedSaveOfTheChosenDataRootIsReported)
{
    Harness h;
    std::filesystem::create_directories(h.config_file()); // a directory where config.json belongs
    ASSERT_TRUE(h.start({}).has_value());
    // The failed save is the only thing in `err`, and the start still succeeds with the chosen
    // root for this run.
    EXPECT_EQ(h.err.str(), "保存配置失败: " + h.config_file().string() + ": Is a directory\n");
}

TEST(Startup, AutostartWithoutDataRootSkips)
{
    Harness h;
    // Nothing is configured and autostart must not disturb the user, so the start is skipped with
    // a line in `err` instead of opening the picker.
    EXPECT_FALSE(h.start({ "--autostart" }).has_value());
    EXPECT_EQ(h.err.str(), "开机自启：尚未选择 Data Root，本次跳过启动\n");
    EXPECT_TRUE(h.ui.picker_starts.empty());
    EXPECT_TRUE(h.ui.infos.empty() && h.ui.errors.empty());
}

TEST(Startup, AutostartWaitsForALateDataRoot)
{
    Harness h;
    auto root = h.home / "late";
    h.configure(root);
    // The folder appears at the end of the first sleep that reaches 3000 ms, like a drive mounted
    // late.
    h.on_sleep = [&](std::int64_t now) {
        if (now >= 3000) {
            std::filesystem::create_directories(root);
        }
    };
    auto state = h.start({ "--autostart" });
    ASSERT_TRUE(state.has_value()) << h.err.str();
    EXPECT_GE(h.clock, 3000);
    // The upper bound limits how long start-up may take to notice the folder: less than half a
    // second of fake time.
    EXPECT_LT(h.clock, 3500);
    EXPECT_TRUE(state->autostart_mode);
}

TEST(Startup, AutostartGivesUpAfterTenSeconds)
{
    Harness h;
    auto root = h.home / "never";
    h.configure(root);
    EXPECT_FALSE(h.start({ "--autostart" }).has_value());
    EXPECT_EQ(h.err.str(), "开机自启：Data Root 不可用（" + root.string() + "），本次跳过启动\n");
    // No callback creates the folder, so the wait runs to its limit. The two bounds allow an
    // overshoot of less than 500 ms past ten seconds.
    EXPECT_GE(h.clock, 10'000);
    EXPECT_LT(h.clock, 10'500);
    EXPECT_TRUE(h.ui.picker_starts.empty());
}

TEST(Startup, OlderDatabaseIsBackedUpThenMigrated)
{
    Harness h;
    auto root = h.home / "root";
    h.configure(root);
    {
        // Builds a version 2 database by hand, with just the `apps` table. It is closed before the
        // bytes are read below, so that the file on disk is complete.
        sqlite3* db = nullptr;
        std::filesystem::create_directories(root);
        sqlite3_open((root / "shell.db").c_str(), &db);
        sqlite3_exec(db,
            "CREATE TABLE apps (app_id TEXT PRIMARY KEY, origin TEXT NOT NULL, start_url TEXT NOT NULL, name TEXT "
            "NOT NULL, "
            "icon_path TEXT, manifest_snapshot TEXT NOT NULL, manifest_hash TEXT NOT NULL, declared_perms TEXT NOT "
            "NULL, "
            "created_at INTEGER NOT NULL); PRAGMA user_version = 2;",
            nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // Has to be read before the start, because migration rewrites the file; the backup is then
    // compared with these bytes, and their count appears in the message.
    auto before = read_file(root / "shell.db");
    auto state = h.start({});
    ASSERT_TRUE(state.has_value()) << h.err.str();
    auto backup = root / "shell.db.bak-v2";
    EXPECT_EQ(read_file(backup), before);
    EXPECT_EQ(
        h.err.str(), "已备份 shell.db（v2，" + std::to_string(before.size()) + " 字节）→ " + backup.string() + "\n");
    EXPECT_EQ(user_version(root / "shell.db"), 4);
}

TEST(Startup, DatabaseThatIsNotADatabaseEndsStartup)
{
    Harness h;
    auto root = h.home / "root";
    h.configure(root);
    // The folder is not created separately, so the test relies on write_file to make it. The
    // content has no SQLite header, and the start fails only after the backup has been taken.
    write_file(root / "shell.db", std::string(4096, 'z'));
    EXPECT_FALSE(h.start({}).has_value());
    EXPECT_TRUE(std::filesystem::exists(root / "shell.db.bak-v0")) << "an unreadable file is backed up as version 0";
    EXPECT_TRUE(h.err.str().find("初始化失败: ") != std::string::npos) << h.err.str();
    ASSERT_EQ(h.ui.errors.size(), 1u);
    EXPECT_TRUE(h.ui.errors[0].starts_with("Nimbrel 启动失败|初始化 Data Root 失败：\n" + root.string() + "\n\n"))
        << h.ui.errors[0];
    EXPECT_EQ(h.out.str(), "") << "no banner after a failure";
}

TEST(Startup, LayoutFailureIsReportedWithItsCauseAndSilentInAutostart)
{
    Harness h;
    auto root = h.home / "root";
    h.configure(root);
    // A regular file called "apps" stops the directory of that name from being made. It also means
    // the data root already exists, so autostart goes straight to the layout step without waiting.
    write_file(root / "apps", "file in the way");
    EXPECT_FALSE(h.start({ "--autostart" }).has_value());
    EXPECT_TRUE(h.err.str().starts_with("初始化失败: 初始化 Data Root 布局失败: ")) << h.err.str();
    EXPECT_TRUE(h.ui.errors.empty());
}

}
}
