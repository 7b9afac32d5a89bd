/*
 * Keeps the desktop launchers in line with the installed apps. sync_launchers takes the app list
 * on the calling thread and does the writing on a worker, while update_launcher and
 * remove_launcher wait for that worker and then change one entry directly. Without a launcher home
 * and an executable path, all three do nothing.
 */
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
    auto launchers = launchers_for(m_options);
    if (!launchers) {
        return;
    }
    auto apps = m_store.list_apps();
    if (!apps) {
        err() << "写入桌面启动项失败: " << apps.error().message << "\n";
        return;
    }
    // Off the main thread, so the tray's first events are not held up; what failed is reported
    // back on the main thread, while the shell still exists.
    std::weak_ptr<char> alive = m_alive;
    // The worker owns its launchers and app list, so it never reads m_store. Assigning over a
    // jthread that still runs joins it first, so two syncs cannot overlap.
    m_launcher_sync = std::jthread([this, alive, launchers = std::move(*launchers), apps = std::move(*apps)] {
        std::string problems;
        if (auto written = launchers.install_shell_entry(); !written) {
            problems += "写入桌面启动项失败: " + written.error().message + "\n";
        }
        // Runs even when the shell's own entry failed; both problems travel in one post.
        if (auto synced = launchers.sync(apps); !synced) {
            problems += "写入桌面启动项失败: " + synced.error().message + "\n";
        }
        if (!problems.empty()) {
            m_platform.post([this, alive, problems] {
                if (alive.lock()) {
                    err() << problems;
                }
            });
        }
    });
}

void Shell::update_launcher(std::string const& app_id)
{
    // The sync works from an older app list and must not write alongside this change. After the
    // join the thread is no longer joinable, so later calls pass straight through.
    if (m_launcher_sync.joinable()) {
        m_launcher_sync.join();
    }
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
    // The sync's list may still hold this app; waiting keeps it from writing the entry back after
    // the removal.
    if (m_launcher_sync.joinable()) {
        m_launcher_sync.join();
    }
    auto const launchers = launchers_for(m_options);
    if (!launchers) {
        return;
    }
    if (auto removed = launchers->remove(app_id); !removed) {
        err() << "删除桌面启动项失败: " << removed.error().message << "\n";
    }
}

}
