/*
 * Holds the fixed tables of permissions, permission families and capabilities, and looks entries
 * up by exact name. A capability names the permission it needs, a permission names its family, and
 * a family carries the label, so the tables are joined by these strings alone. The tables are
 * constexpr and do not change while the program runs, so lookups need no lock, and the pointers
 * and views they return stay valid.
 */
#include "core/permissions.h"

#include <array>

namespace nimbrel {

namespace {

// Each family must match an id in `families`, and nothing checks this at compile time.
// reconcile_after_update compares against "fs.dir.request" and "fs.dir.external" as literals, so a
// rename here has to be made there too.
constexpr std::array permissions {
    PermissionInfo { "window.render", true, "window", "渲染自己的受控窗口" },
    PermissionInfo { "fs.own", true, "file", "读写应用私有目录 apps/<app_id>/data" },
    PermissionInfo { "kv", true, "system", "私域快存（IndexedDB / OPFS，浏览器同源策略天然隔离）" },
    PermissionInfo { "fs.dir.request", false, "file", "申请创建并访问独立数据目录 shared/<slug>/" },
    PermissionInfo {
        "fs.dir.external", false, "file", "访问你在壳里亲自选择的音乐/媒体文件夹（外部目录，不复制文件）" },
    PermissionInfo { "win.overlay", false, "window", "创建一个始终置顶、可点击穿透的悬浮窗（用于桌面歌词）" },
    PermissionInfo { "hotkey.global", false, "input", "注册系统级快捷键（仅在你打开应用时生效，可随时在壳里改键）" },
    PermissionInfo { "notify", false, "system", "发送系统通知" },
    PermissionInfo { "clipboard", false, "system", "读写剪贴板" },
    PermissionInfo { "window.frameless", false, "window", "无边框窗口" },
    PermissionInfo { "window.topmost", false, "window", "窗口置顶" },
    PermissionInfo { "net.fetch", false, "net", "经壳发起文本/JSON 网络请求（仅清单声明的域名，可被壳审计）" },
    PermissionInfo {
        "net.download", false, "net", "从网络下载音乐/视频/图片/PDF 到授权目录（来源、类型、大小与完整性均受检查）" },
    PermissionInfo { "svc.local", false, "svc",
        "在本机运行该应用自带的扩展程序（只经壳启动/转发；可执行文件由你在系统文件框里选，壳记住确认过的启动参数）" },
};

// "other" has to stay last, because family_label takes the final row as its fallback.
constexpr std::array families {
    FamilyInfo { "file", "文件与目录" },
    FamilyInfo { "window", "窗口与浮层" },
    FamilyInfo { "net", "网络" },
    FamilyInfo { "input", "快捷键" },
    FamilyInfo { "system", "系统（通知 / 剪贴板）" },
    FamilyInfo { "svc", "本机扩展" },
    FamilyInfo { "other", "其他" },
};

// Capability and permission names are separate sets even where they look alike: "fs.dir.request"
// is in both, while "fs.dir.pick" needs "fs.dir.external". An empty permission lets
// permission_gate pass without reading the store.
constexpr std::array capabilities {
    CapabilityInfo { "sys.info", "0.1", "" },
    CapabilityInfo { "fs.dirs", "0.1", "fs.own" },
    CapabilityInfo { "fs.list", "0.1", "fs.own" },
    CapabilityInfo { "fs.read", "0.1", "fs.own" },
    CapabilityInfo { "fs.write", "0.1", "fs.own" },
    CapabilityInfo { "fs.mkdir", "0.1", "fs.own" },
    CapabilityInfo { "fs.remove", "0.1", "fs.own" },
    CapabilityInfo { "fs.stat", "0.1", "fs.own" },
    CapabilityInfo { "fs.dir.request", "0.1", "fs.dir.request" },
    CapabilityInfo { "fs.dir.pick", "0.2", "fs.dir.external" },
    CapabilityInfo { "fs.readRange", "0.2", "fs.own" },
    CapabilityInfo { "media.open", "0.2", "fs.own" },
    CapabilityInfo { "media.close", "0.2", "fs.own" },
    CapabilityInfo { "win.chrome", "0.2", "window.frameless" },
    CapabilityInfo { "win.create", "0.2", "win.overlay" },
    CapabilityInfo { "win.set", "0.2", "win.overlay" },
    CapabilityInfo { "win.close", "0.2", "win.overlay" },
    CapabilityInfo { "win.list", "0.2", "win.overlay" },
    CapabilityInfo { "ev.publish", "0.2", "" },
    CapabilityInfo { "hotkey.bind", "0.2", "hotkey.global" },
    CapabilityInfo { "hotkey.list", "0.2", "hotkey.global" },
    CapabilityInfo { "hotkey.unbind", "0.2", "hotkey.global" },
    CapabilityInfo { "net.fetch", "0.3", "net.fetch" },
    CapabilityInfo { "net.download", "0.3", "net.download" },
    CapabilityInfo { "net.download.cancel", "0.3", "net.download" },
    CapabilityInfo { "net.download.pause", "0.3", "net.download" },
    CapabilityInfo { "net.download.status", "0.3", "net.download" },
    CapabilityInfo { "net.download.list", "0.3", "net.download" },
    CapabilityInfo { "net.hosts.request", "0.3", "" },
    CapabilityInfo { "net.types.request", "0.3", "" },
    CapabilityInfo { "svc.install", "0.4", "svc.local" },
    CapabilityInfo { "svc.start", "0.4", "svc.local" },
    CapabilityInfo { "svc.stop", "0.4", "svc.local" },
    CapabilityInfo { "svc.status", "0.4", "svc.local" },
    CapabilityInfo { "svc.forget", "0.4", "svc.local" },
};

}

std::span<PermissionInfo const> permission_table()
{
    return permissions;
}

std::span<FamilyInfo const> family_table()
{
    return families;
}

std::span<CapabilityInfo const> capability_table()
{
    return capabilities;
}

// The comparison is case-sensitive. Unknown names give nullptr, which callers must test; a found
// pointer refers into the static table and must not be freed.
PermissionInfo const* find_permission(std::string_view name)
{
    for (auto const& p : permissions) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

// Takes a capability name, not a permission: "media.open" is found here but not by
// find_permission. permission_gate uses the result to learn which permission to look for.
CapabilityInfo const* find_capability(std::string_view name)
{
    for (auto const& c : capabilities) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// "kv" gives "system"; "media.open" is a capability rather than a permission, so it gives "other".
std::string_view permission_family(std::string_view permission)
{
    auto const* p = find_permission(permission);
    return p ? p->family : "other";
}

std::string_view family_label(std::string_view family)
{
    for (auto const& f : families) {
        if (f.id == family) {
            return f.label;
        }
    }
    // Reached for unknown ids; "other" itself is matched in the loop and gives the same label.
    return families.back().label;
}

// No value means an unknown permission, so a caller can tell that apart from a description.
std::optional<std::string_view> permission_description(std::string_view permission)
{
    auto const* p = find_permission(permission);
    if (!p) {
        return std::nullopt;
    }
    return p->description;
}

// Unknown names count as not baseline, so reconcile_after_update can still revoke a held
// permission that has no row in the table.
bool is_baseline_permission(std::string_view permission)
{
    auto const* p = find_permission(permission);
    return p && p->baseline;
}

}
