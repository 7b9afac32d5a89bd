/*
 * Builds the usage text as one string, starting with the build's name and version. The Windows
 * file defines the same function, so a program can link only one of the two.
 */
#include "shell/startup.h"

namespace nimbrel {

// The help of the Linux build: its command name, its XDG paths and its launcher switches.
std::string help_text()
{
    std::string text;
    text.append(BuildInfo::name).append(" ").append(BuildInfo::version);
    // The literals join into one string; variables such as $XDG_CONFIG_HOME are printed as
    // written, not expanded. The last line has no newline.
    text += " — 远程 PWA 应用壳（Linux 托盘）\n"
            "\n"
            "用法:\n"
            "  nimbrel [选项]\n"
            "\n"
            "选项:\n"
            "  (无)              启动托盘与面板（已在运行时显示其面板）\n"
            "  --open APP_ID     打开已安装的应用或将其窗口提到前面（已在运行时交给运行中的壳）\n"
            "  --panel           显示面板\n"
            "  --autostart       开机登录拉起：静默启动，失败不弹框\n"
            "  --version, -V     打印版本与构建信息\n"
            "  --help, -h        打印本帮助\n"
            "\n"
            "数据:\n"
            "  Data Root 首次启动时选择，默认 ~/NimbrelData\n"
            "  壳配置    $XDG_CONFIG_HOME/Nimbrel/config.json（默认 ~/.config/Nimbrel/config.json）\n"
            "  审计日志  <Data Root>/audit/shell-YYYYMMDD.jsonl";
    return text;
}

}
