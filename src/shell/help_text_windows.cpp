/*
 * Builds the usage text of the Windows program as one string; the Linux file defines the same
 * function, so only one belongs in a build.
 */
#include "shell/startup.h"

namespace nimbrel {

// The help of the Windows build: its paths and file names.
std::string help_text()
{
    std::string text;
    text.append(BuildInfo::name).append(" ").append(BuildInfo::version);
    // Each doubled backslash prints as one, and %APPDATA% is shown as written, not expanded.
    text += " — 远程 PWA 应用壳（Windows 托盘）\n"
            "\n"
            "用法:\n"
            "  nimbrel.exe [选项]\n"
            "\n"
            "选项:\n"
            "  (无)              启动托盘与面板（已在运行时会提示）\n"
            "  --autostart       开机登录拉起：静默启动，失败不弹框\n"
            "  --version, -V     打印版本与构建信息\n"
            "  --help, -h        打印本帮助\n"
            "\n"
            "数据:\n"
            "  Data Root 首次启动时选择，默认 %USERPROFILE%\\NimbrelData\n"
            "  壳配置    %APPDATA%\\Nimbrel\\config.json\n"
            "  审计日志  <Data Root>\\audit\\shell-YYYYMMDD.jsonl";
    return text;
}

}
