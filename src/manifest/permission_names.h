#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace nimbrel {

// FIXME: use the permission table in src/core once it is on main; this copy holds only what
// discovery needs (which names are baseline, which may be declared, and their descriptions).
struct DiscoveryPermission {
    std::string_view name;
    bool baseline;
    std::string_view description;
};

inline constexpr std::array<DiscoveryPermission, 14> discovery_permissions { {
    { "window.render", true, "渲染自己的受控窗口" },
    { "fs.own", true, "读写应用私有目录 apps/<app_id>/data" },
    { "kv", true, "私域快存（IndexedDB / OPFS，浏览器同源策略天然隔离）" },
    { "fs.dir.request", false, "申请创建并访问独立数据目录 shared/<slug>/" },
    { "fs.dir.external", false, "访问你在壳里亲自选择的音乐/媒体文件夹（外部目录，不复制文件）" },
    { "win.overlay", false, "创建一个始终置顶、可点击穿透的悬浮窗（用于桌面歌词）" },
    { "hotkey.global", false, "注册系统级快捷键（仅在你打开应用时生效，可随时在壳里改键）" },
    { "notify", false, "发送系统通知" },
    { "clipboard", false, "读写剪贴板" },
    { "window.frameless", false, "无边框窗口" },
    { "window.topmost", false, "窗口置顶" },
    { "net.fetch", false, "经壳发起文本/JSON 网络请求（仅清单声明的域名，可被壳审计）" },
    { "net.download", false, "从网络下载音乐/视频/图片/PDF 到授权目录（来源、类型、大小与完整性均受检查）" },
    { "svc.local", false,
        "在本机运行该应用自带的扩展程序（只经壳启动/转发；可执行文件由你在系统文件框里选，壳记住确认过的启动参数）" },
} };

inline std::optional<DiscoveryPermission> find_discovery_permission(std::string_view name)
{
    for (auto const& permission : discovery_permissions) {
        if (permission.name == name) {
            return permission;
        }
    }
    return std::nullopt;
}

}
