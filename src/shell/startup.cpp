#include "shell/startup.h"

#include "db/backup.h"
#include "db/schema.h"
#include "db/store.h"
#include "os/files.h"
#include "os/process.h"
#include "platform/launch_socket.h"
#include "util/ids.h"

#include <chrono>
#include <ostream>
#include <thread>
#include <variant>

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

constexpr int autostart_poll_ms = 250;
constexpr int autostart_wait_ms = 10'000;

bool path_exists(fs::path const& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Version and help go to the console when there is one; otherwise to a box, unless the caller
// asked for no dialog.
void write_to_console(std::string const& text, StartupIo& io)
{
    if (io.console_attached) {
        io.out << text << '\n';
        io.out.flush();
        return;
    }
    if (io.no_dialog) {
        return;
    }
    io.ui.show_info("Nimbrel", text);
}

// The lock lives in the configuration directory; only when that directory cannot be made does
// it move to the per-user runtime directory, never to a shared, predictable place. Anything wrong
// with the lock file itself (a link, a directory, another user's file) is reported by the caller.
std::variant<InstanceLock, std::string> take_lock(
    Result<void> const& config_dir_made, fs::path const& config_dir, Environment const& env)
{
    if (config_dir_made) {
        return InstanceLock::acquire(config_dir / "nimbrel.lock");
    }
    if (!env.xdg_runtime_dir || !fs::path(*env.xdg_runtime_dir).is_absolute()) {
        return config_dir_made.error().message;
    }
    return InstanceLock::acquire(fs::path(*env.xdg_runtime_dir) / "nimbrel.lock");
}

void report_lock_failure(std::string const& why, bool autostart, StartupIo& io)
{
    io.err << "无法获取单实例锁: " << why << '\n';
    if (!autostart) {
        io.ui.show_error("Nimbrel 启动失败", "无法获取单实例锁：\n" + why);
    }
}

void report_failure(Error const& error, fs::path const& data_root, bool autostart, StartupIo& io)
{
    auto chain = error.chain_text();
    io.err << "初始化失败: " << chain << '\n';
    if (!autostart) {
        io.ui.show_error("Nimbrel 启动失败", "初始化 Data Root 失败：\n" + data_root.string() + "\n\n" + chain);
    }
}

// Steps from the layout to the migrated store. Nothing written before a failure is undone.
Result<Store> prepare_data_root(DataRoot const& root, StartupIo& io)
{
    TRY(root.lay_out());
    auto backup = backup_before_migration(root.database());
    if (!backup.line.empty()) {
        io.err << backup.line << '\n';
    }
    // SQLite would create the file with the process's umask; the database is the user's alone.
    TRY(os::create_private_file(root.database()));
    auto store = TRY(open_store(root.database()));
    TRY(migrate(store.database()));
    return store;
}

// The shell that holds the lock may still be starting (its Data Root picker open, say) and not yet
// listen: keep knocking for a while before telling the user it cannot be reached.
Result<void> hand_over_to_running_shell(fs::path const& socket, LaunchRequest const& request)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        auto answer = send_launch_line(socket, encode_launch_request(request), std::chrono::seconds(5));
        if (answer) {
            if (*answer == launch_answer_ok) {
                return {};
            }
            return Error::io("the running shell refused the request");
        }
        if (answer.error().code == ErrorCode::eperm || std::chrono::steady_clock::now() >= deadline) {
            return answer.error();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}

CommandLine parse_command_line(std::span<char const* const> args)
{
    CommandLine line;
    bool version = false;
    bool help = false;
    std::optional<LaunchRequest> open;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view const arg = args[i];
        version = version || arg == "--version" || arg == "-V";
        help = help || arg == "--help" || arg == "-h";
        line.autostart = line.autostart || arg == "--autostart";
        if (arg == "--panel" && !line.request) {
            line.request = LaunchRequest { LaunchRequest::Kind::panel, {} };
        }
        if (arg == "--open" && !open) {
            std::string_view const id = i + 1 < args.size() ? args[i + 1] : "";
            open = is_app_id(id) ? LaunchRequest { LaunchRequest::Kind::open_app, std::string(id) }
                                 : LaunchRequest { LaunchRequest::Kind::panel, {} };
        }
    }
    if (open) {
        line.request = open;
    }
    if (version) {
        line.action = CommandLine::Action::version;
    } else if (help) {
        line.action = CommandLine::Action::help;
    }
    return line;
}

StartupIo StartupIo::for_process(std::ostream& out, std::ostream& err, StartupUi& ui)
{
    return StartupIo {
        .out = out,
        .err = err,
        .ui = ui,
        .env = Environment::from_process(),
        .console_attached = os::standard_streams_open(),
        .no_dialog = std::getenv("NIMBREL_CLI_NO_DIALOG") != nullptr,
        .monotonic_ms =
            [] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
            },
        .sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
        .hand_over = hand_over_to_running_shell,
    };
}

// What the first-start picker says beside its title: what the folder holds, and that cancelling
// is a safe answer.
std::string data_root_note(fs::path const& fallback)
{
    return "Nimbrel 把已安装的应用、应用的文件、下载和审计日志都保存在这个文件夹里。\n"
           "取消则使用默认位置："
        + fallback.string();
}

bool wait_for_path(fs::path const& path, StartupIo& io)
{
    auto start = io.monotonic_ms();
    while (true) {
        if (path_exists(path)) {
            return true;
        }
        if (io.monotonic_ms() - start >= autostart_wait_ms) {
            return false;
        }
        io.sleep_ms(autostart_poll_ms);
    }
}

std::optional<StartupState> run_startup(std::span<char const* const> args, StartupIo& io, BuildInfo const& info)
{
    auto line = parse_command_line(args);
    if (line.action == CommandLine::Action::version) {
        write_to_console(version_text(info), io);
        return std::nullopt;
    }
    if (line.action == CommandLine::Action::help) {
        write_to_console(help_text(), io);
        return std::nullopt;
    }
    bool autostart = line.autostart;

    auto config_dir = config_directory(io.env);
    auto config_dir_made = os::create_private_directories(config_dir);

    auto taken = take_lock(config_dir_made, config_dir, io.env);
    if (auto const* why = std::get_if<std::string>(&taken)) {
        report_lock_failure(*why, autostart, io);
        return std::nullopt;
    }
    auto lock = std::move(std::get<InstanceLock>(taken));
    if (lock.outcome() == InstanceLock::Outcome::failed) {
        report_lock_failure(lock.failure(), autostart, io);
        return std::nullopt;
    }
    auto const launch_socket = launch_socket_path(io.env.xdg_runtime_dir, config_dir);
    if (!lock.held()) {
        if (autostart) {
            return std::nullopt;
        }
        // A second start is a request to the running shell: a launcher's app, else the panel.
        if (launch_socket && io.hand_over) {
            auto const handed
                = io.hand_over(*launch_socket, line.request.value_or(LaunchRequest { LaunchRequest::Kind::panel, {} }));
            if (handed) {
                return std::nullopt;
            }
            io.err << "无法联系运行中的 Nimbrel: " << handed.error().message << '\n';
        }
        io.ui.show_info("Nimbrel", "Nimbrel 已在运行。请从任务栏托盘图标打开面板。");
        return std::nullopt;
    }

    auto config_file = config_dir / "config.json";
    std::string config_note;
    auto config = load_config(config_file, &config_note);
    if (!config_note.empty()) {
        io.err << config_note << '\n';
    }

    std::optional<fs::path> data_root;
    if (config.data_root) {
        if (path_exists(*config.data_root)) {
            data_root = config.data_root;
        } else if (autostart) {
            if (!wait_for_path(*config.data_root, io)) {
                io.err << "开机自启：Data Root 不可用（" << config.data_root->string() << "），本次跳过启动\n";
                return std::nullopt;
            }
            data_root = config.data_root;
        }
    } else if (autostart) {
        io.err << "开机自启：尚未选择 Data Root，本次跳过启动\n";
        return std::nullopt;
    }
    if (!data_root) {
        auto fallback = default_data_root(io.env);
        auto start_dir = fallback.has_parent_path() ? fallback.parent_path() : fallback;
        auto picked = io.ui.pick_folder("选择 Nimbrel 数据目录（Data Root）", start_dir, data_root_note(fallback));
        data_root = picked.value_or(fallback);
        config.data_root = data_root;
        // A failed save only means the shell asks again next time, but the user hears why.
        if (auto saved = save_config(config_file, config); !saved) {
            io.err << "保存配置失败: " << saved.error().message << '\n';
        }
    }

    DataRoot root(*data_root);
    auto store = prepare_data_root(root, io);
    if (!store) {
        report_failure(store.error(), root.path(), autostart, io);
        return std::nullopt;
    }
    auto audit = AuditLog::open(root.path());

    io.out << "Nimbrel 已启动，Data Root = " << root.path().string() << '\n';
    io.out.flush();
    return StartupState {
        .data_root = std::move(root),
        .config_file = std::move(config_file),
        .config = std::move(config),
        .store = std::move(*store),
        .audit = std::move(audit),
        .autostart_mode = autostart,
        .lock = std::move(lock),
        .launch_socket = launch_socket,
        .launch_request = line.request,
    };
}

}
