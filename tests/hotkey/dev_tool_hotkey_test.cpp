// Runs the built nimbrel-dev for the accelerator subcommand and compares its exact output.

#include "support/run_program.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

struct DevCase {
    std::vector<std::string> args;
    int status;
    std::string out;
};

TEST(DevToolAccelerator, PrintsTheCanonicalTextOrTheParseMessage)
{
    DevCase const cases[] = {
        { { "ctrl + shift + f5" }, 0,
            R"({"ok":true,"value":"Ctrl+Shift+F5"})"
            "\n" },
        { { "--json", R"("Shift+Ctrl+F5")" }, 0,
            R"({"ok":true,"value":"Ctrl+Shift+F5"})"
            "\n" },
        // The escape key parses; only binding it is refused.
        { { "Ctrl+Alt+L" }, 0,
            R"({"ok":true,"value":"Ctrl+Alt+L"})"
            "\n" },
        { { "Ctrl+Alt" }, 1,
            R"({"code":"EINVAL","message":"缺少按键（Ctrl+Alt 不能单独作为快捷键）","ok":false})"
            "\n" },
        { { "Ctrl+Enter" }, 1,
            R"({"code":"EINVAL","message":"不支持的按键: Enter","ok":false})"
            "\n" },
        { { "Ctrl+Alt+Del" }, 1,
            R"({"code":"EINVAL","message":"系统保留组合，不能注册: Ctrl+Alt+Delete","ok":false})"
            "\n" },
        { { "--json", R"("")" }, 1,
            R"({"code":"EINVAL","message":"accelerator 不能为空","ok":false})"
            "\n" },
        { { "--", "-" }, 1,
            R"({"code":"EINVAL","message":"必须至少带一个修饰键（裸键会吞掉全局输入）","ok":false})"
            "\n" },
        { {}, 2, "" },
        { { "Ctrl+A", "Ctrl+B" }, 2, "" },
        { { "--json", "not json" }, 2, "" },
    };
    for (auto const& c : cases) {
        std::vector<std::string> args { "accelerator" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto const run = test::run_program(NIMBREL_DEV_BINARY, args);
        EXPECT_EQ(run.status, c.status) << (c.args.empty() ? "(none)" : c.args.front());
        EXPECT_EQ(run.out, c.out) << (c.args.empty() ? "(none)" : c.args.front());
    }
}

}
}
