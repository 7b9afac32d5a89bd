#include "launcher/app_launchers.h"
#include "shell/shell.h"

namespace nimbrel {

namespace {

std::optional<AppLaunchers> launchers_for(ShellOptions const& options)
{
    if (!options.launcher_home || !options.executable || options.executable->empty()) {
        return std::nullopt;
    }
    return AppLaunchers(*options.launcher_home, *options.executable);
}

}

void Shell::sync_launchers()
{
    auto const launchers = launchers_for(m_options);
    if (!launchers) {
        return;
    }
    if (auto written = launchers->install_shell_entry(); !written) {
        err() << "写入桌面启动项失败: " << written.error().message << "\n";
    }
    auto const apps = m_store.list_apps();
    if (!apps) {
        err() << "写入桌面启动项失败: " << apps.error().message << "\n";
        return;
    }
    if (auto synced = launchers->sync(*apps); !synced) {
        err() << "写入桌面启动项失败: " << synced.error().message << "\n";
    }
}

void Shell::update_launcher(std::string const& app_id)
{
    auto const launchers = launchers_for(m_options);
    if (!launchers) {
        return;
    }
    auto const app = m_store.get_app(app_id);
    if (!app || !*app) {
        return;
    }
    if (auto written = launchers->install(**app); !written) {
        err() << "写入桌面启动项失败: " << written.error().message << "\n";
    }
}

void Shell::remove_launcher(std::string const& app_id)
{
    auto const launchers = launchers_for(m_options);
    if (!launchers) {
        return;
    }
    if (auto removed = launchers->remove(app_id); !removed) {
        err() << "删除桌面启动项失败: " << removed.error().message << "\n";
    }
}

}
