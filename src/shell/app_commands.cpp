#include "icon/app_icon.h"
#include "panel/dispatcher.h"
#include "shell/app_runtime.h"
#include "util/ids.h"

#include <chrono>
#include <thread>

namespace nimbrel {

namespace {

// An app id names directories (apps/<id>, webview/<id>): anything but 16 lower-case hex digits is
// refused before it reaches a path.
Result<std::string> app_id_argument(Json const& args, Error const& refusal)
{
    auto id = TRY(required_string(args, "app_id"));
    if (!is_app_id(id)) {
        return refusal;
    }
    return id;
}

Error invalid_app_id()
{
    return Error::invalid("无效的 app_id");
}

// Removes a directory tree in up to five attempts, 120 ms apart (a closing web process may still
// hold files); a missing tree counts as done. The last attempt's error when all failed.
std::error_code remove_tree_with_retry(std::filesystem::path const& dir)
{
    std::error_code ec;
    for (int attempt = 0; attempt < 5; ++attempt) {
        ec.clear();
        std::filesystem::remove_all(dir, ec);
        if (!ec || ec == std::errc::no_such_file_or_directory) {
            return {};
        }
        if (attempt < 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
        }
    }
    return ec;
}

}

Result<Json> AppRuntime::uninstall_app(std::string const& app_id)
{
    close_app(app_id);
    if (auto deleted = m_store.delete_app(app_id); !deleted) {
        return Error::io(deleted.error().message);
    }
    // The app is gone from here on; its files left behind are reported, since the user expects them
    // gone.
    std::filesystem::path const files = m_data_root.app(app_id);
    std::error_code files_ec;
    std::filesystem::remove_all(files, files_ec);
    m_audit.write("uninstall", app_id, Json::object());
    m_context.remove_launcher(app_id);
    // The web profile only costs a line: a network process still ending may write into it, and
    // start-up maintenance removes the profiles of apps no longer installed.
    std::filesystem::path const profile = m_data_root.webview(app_id);
    if (std::error_code const profile_ec = remove_tree_with_retry(profile)) {
        m_context.log("删除应用网页数据失败: " + profile.string() + ": " + profile_ec.message());
    }
    if (files_ec && files_ec != std::errc::no_such_file_or_directory) {
        return Error::io("应用已卸载，但删除其文件失败: " + files.string() + ": " + files_ec.message());
    }
    return ok_result();
}

void AppRuntime::register_commands(PanelDispatcher& commands)
{
    // Not run inside the web view's callback: the icons are read from their files.
    commands.add("apps.list", [this](Json const&) -> Result<Json> {
        auto apps = m_store.list_apps();
        if (!apps) {
            return Error::io(apps.error().message);
        }
        Json entries = Json::array();
        for (auto const& app : *apps) {
            auto granted = m_store.list_permissions(app.app_id);
            if (!granted) {
                return Error::io(granted.error().message);
            }
            Json icon = nullptr;
            if (app.icon_path && !app.icon_path->empty()) {
                if (auto url = icon_data_url(*app.icon_path)) {
                    icon = std::move(*url);
                }
            }
            entries.push_back(Json { { "app_id", app.app_id }, { "declared_count", app.declared_perms.size() },
                { "granted_count", granted->size() }, { "icon", icon }, { "name", app.name }, { "origin", app.origin },
                { "running", app_window(app.app_id) != nullptr } });
        }
        return Json { { "apps", entries } };
    });

    commands.add("apps.open", [this](Json const& args) -> Result<Json> {
        auto const id = TRY(app_id_argument(args, Error::io("应用不存在")));
        if (auto opened = open_app(id); !opened) {
            return Error::io(opened.error().message);
        }
        return ok_result();
    });

    commands.add("apps.stop", [this](Json const& args) -> Result<Json> {
        auto const id = TRY(app_id_argument(args, invalid_app_id()));
        close_app(id);
        return ok_result();
    });

    commands.add("apps.uninstall", [this](Json const& args) -> Result<Json> {
        auto const id = TRY(app_id_argument(args, invalid_app_id()));
        return uninstall_app(id);
    });

    commands.add(
        "win.list",
        [this](Json const& args) -> Result<Json> {
            auto const id = TRY(app_id_argument(args, invalid_app_id()));
            return Json { { "windows", window_list(id) } };
        },
        CallbackSafe::yes);

    commands.add("win.control", [this](Json const& args) -> Result<Json> {
        auto const id = TRY(app_id_argument(args, invalid_app_id()));
        auto const window_id = TRY(required_string(args, "window_id"));
        auto const action = TRY(required_string(args, "action"));
        if (!window_id.starts_with("overlay:")) {
            return Error::invalid("只能控制浮层窗口");
        }
        std::string const name = window_id.substr(8);
        if (!m_overlays.control) {
            return Error { ErrorCode::enoent, "浮层不存在", {}, {} };
        }
        return m_overlays.control(id, name, action);
    });
}

}
