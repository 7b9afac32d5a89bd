#include "hotkey/hotkey_capabilities.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace nimbrel {
namespace {

using testing_support::StoreAndAudit;

// The desktop's grabs: what is grabbed, and combinations another program holds.
struct FakeGrabs final : HotkeyGrabs {
    std::map<std::int32_t, Accelerator> grabbed;
    std::vector<Accelerator> foreign;
    std::optional<Error> fail;

    Result<void> grab(std::int32_t id, Accelerator const& a) override
    {
        if (fail) {
            return *fail;
        }
        if (std::ranges::find(foreign, a) != foreign.end()) {
            return Error { ErrorCode::econflict, "BadAccess", {}, {} };
        }
        grabbed[id] = a;
        return {};
    }
    void release(std::int32_t id) override { grabbed.erase(id); }
};

std::string const app_a = "aaaaaaaaaaaaaaaa";
std::string const app_b = "bbbbbbbbbbbbbbbb";

struct HotkeyFixture : ::testing::Test {
    StoreAndAudit env;
    FakeGrabs grabs;
    HotkeyRegistry registry { grabs };
    std::set<std::string> open_apps;
    int next_id { 0 };
    std::vector<std::pair<std::string, Json>> delivered;
    HotkeyContext ctx { *env.store, *env.audit, registry,
        [this](std::string_view app) { return open_apps.contains(std::string(app)); },
        [this] { return std::string(63, '0') + std::to_string(++next_id); },
        [this](std::string const& app, Json const& payload) { delivered.emplace_back(app, payload); } };

    void SetUp() override
    {
        env.add_app(app_a, "Lyrics", "https://app.example/lyrics/index.html");
        env.add_app(app_b, "Player", "https://player.example/");
    }

    CapabilityOutcome bind(std::string const& app, Json args)
    {
        return hotkey_bind(ctx, { app, "main", "1", std::move(args) });
    }
    static Json value(CapabilityOutcome const& outcome)
    {
        EXPECT_TRUE(std::holds_alternative<Json>(outcome))
            << (std::holds_alternative<Error>(outcome) ? std::get<Error>(outcome).message : "later");
        return std::holds_alternative<Json>(outcome) ? std::get<Json>(outcome) : Json();
    }
    static std::pair<ErrorCode, std::string> failure(CapabilityOutcome const& outcome)
    {
        EXPECT_TRUE(std::holds_alternative<Error>(outcome));
        if (!std::holds_alternative<Error>(outcome)) {
            return { ErrorCode::eio, "" };
        }
        auto const& e = std::get<Error>(outcome);
        return { e.code, e.message };
    }
};

TEST_F(HotkeyFixture, BindArgumentAndAcceleratorRefusals)
{
    struct Case {
        Json args;
        ErrorCode code;
        std::string message;
    };
    Case const cases[] = {
        { Json::object(), ErrorCode::einval, "缺少 accelerator" },
        { { { "accelerator", 5 }, { "action", "x" } }, ErrorCode::einval, "缺少 accelerator" },
        { { { "accelerator", "Ctrl+K" } }, ErrorCode::einval, "缺少 action" },
        { { { "accelerator", "Ctrl+K" }, { "action", "" } }, ErrorCode::einval, "action 长度须在 1-32 之间" },
        { { { "accelerator", "Ctrl+K" }, { "action", std::string(33, 'a') } }, ErrorCode::einval,
            "action 长度须在 1-32 之间" },
        { { { "accelerator", "Ctrl+Enter" }, { "action", "x" } }, ErrorCode::einval, "不支持的按键: Enter" },
        { { { "accelerator", "Alt+Tab" }, { "action", "x" } }, ErrorCode::einval, "系统保留组合，不能注册: Alt+Tab" },
        { { { "accelerator", "ctrl + alt + l" }, { "action", "x" } }, ErrorCode::einval,
            "Ctrl+Alt+L 是壳保留的穿透逃生快捷键" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(failure(bind(app_a, c.args)), std::pair(c.code, c.message)) << c.args.dump();
    }
    EXPECT_TRUE(env.store->list_bindings(app_a)->empty());
    EXPECT_TRUE(env.audited("hotkey.bind").empty());
}

TEST_F(HotkeyFixture, BindingWhileClosedRegistersAtTheNextOpening)
{
    Json const first
        = value(bind(app_a, { { "accelerator", "shift+ctrl+f5" }, { "action", "next" }, { "title", "下一首" } }));
    EXPECT_EQ(first.at("accelerator"), "Ctrl+Shift+F5");
    EXPECT_EQ(first.at("registered"), false);
    EXPECT_TRUE(grabs.grabbed.empty());
    // The same accelerator and action again answers the first binding; another action conflicts.
    EXPECT_EQ(value(bind(app_a, { { "accelerator", "Ctrl+Shift+F5" }, { "action", "next" } })), first);
    EXPECT_EQ(failure(bind(app_a, { { "accelerator", "Ctrl+Shift+F5" }, { "action", "prev" } })),
        std::pair(ErrorCode::econflict, std::string("Ctrl+Shift+F5 已绑定到动作 next")));

    open_apps.insert(app_a);
    register_app_hotkeys(ctx, app_a);
    ASSERT_EQ(grabs.grabbed.size(), 1u);
    EXPECT_EQ(grabs.grabbed.begin()->first, HotkeyRegistry::first_id);
    EXPECT_EQ(grabs.grabbed.begin()->second, (Accelerator { 0x74, true, false, true }));

    Json const list = value(hotkey_list(ctx, { app_a, "main", "2", Json::object() }));
    EXPECT_EQ(list,
        (Json { { "bindings",
            Json::array(
                { { { "accelerator", "Ctrl+Shift+F5" }, { "action", "next" }, { "binding_id", first.at("binding_id") },
                    { "enabled", true }, { "registered", true }, { "title", "下一首" } } }) } }));

    // A press reaches the app's windows and is audited; an unknown id is ignored.
    app_hotkey_pressed(ctx, HotkeyRegistry::first_id);
    app_hotkey_pressed(ctx, 77);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], (std::pair { app_a, Json { { "accelerator", "Ctrl+Shift+F5" }, { "action", "next" } } }));
    EXPECT_EQ(env.audited("hotkey.fire"),
        (std::vector { std::pair { app_a, Json { { "accelerator", "Ctrl+Shift+F5" }, { "action", "next" } } } }));

    // Closing unregisters; the binding stays, and the next opening takes a new id.
    unregister_app_hotkeys(ctx, app_a);
    EXPECT_TRUE(grabs.grabbed.empty());
    EXPECT_FALSE(registry.is_registered(first.at("binding_id").get<std::string>()));
    register_app_hotkeys(ctx, app_a);
    ASSERT_EQ(grabs.grabbed.size(), 1u);
    EXPECT_EQ(grabs.grabbed.begin()->first, HotkeyRegistry::first_id + 1);
    EXPECT_EQ(env.audited("hotkey.bind").size(), 1u);
}

TEST_F(HotkeyFixture, ConflictsBetweenAppsWithOtherProgramsAndTheLimit)
{
    open_apps = { app_a, app_b };
    Json const bound = value(bind(app_a, { { "accelerator", "Alt+Shift+P" }, { "action", "play" } }));
    EXPECT_EQ(bound.at("registered"), true);
    EXPECT_EQ(failure(bind(app_b, { { "accelerator", "alt+shift+p" }, { "action", "play" } })),
        std::pair(ErrorCode::econflict, std::string("Alt+Shift+P 已被应用「Lyrics」占用")));

    // Held by another program: nothing is stored, the id is consumed.
    grabs.foreign.push_back({ 'Q', true, true, false });
    EXPECT_EQ(failure(bind(app_b, { { "accelerator", "Ctrl+Alt+Q" }, { "action", "quit" } })),
        std::pair(ErrorCode::econflict, std::string("快捷键已被占用: Ctrl+Alt+Q")));
    EXPECT_TRUE(env.store->list_bindings(app_b)->empty());
    grabs.fail = Error::io("BadValue");
    EXPECT_EQ(failure(bind(app_b, { { "accelerator", "Ctrl+Alt+W" }, { "action", "w" } })),
        std::pair(ErrorCode::einval, std::string("注册快捷键失败: BadValue")));
    grabs.fail.reset();
    Json const next = value(bind(app_b, { { "accelerator", "Ctrl+Alt+R" }, { "action", "r" } }));
    EXPECT_EQ(next.at("registered"), true);
    EXPECT_TRUE(grabs.grabbed.contains(HotkeyRegistry::first_id + 3));

    for (int i = 1; i < 8; ++i) {
        value(bind(app_a, { { "accelerator", "Ctrl+F" + std::to_string(i) }, { "action", "a" + std::to_string(i) } }));
    }
    EXPECT_EQ(failure(bind(app_a, { { "accelerator", "Ctrl+F9" }, { "action", "a9" } })),
        std::pair(ErrorCode::etoolarge, std::string("每个应用最多 8 个全局快捷键")));
    EXPECT_EQ(env.store->count_bindings(app_a).value(), 8);
}

TEST_F(HotkeyFixture, OpeningAuditsBindingsThatCannotRegister)
{
    HotkeyBinding const taken { std::string(64, 'c'), app_a, "Ctrl+Alt+T", "t", std::nullopt, true };
    HotkeyBinding const off { std::string(64, 'd'), app_a, "Ctrl+Alt+U", "u", std::nullopt, false };
    HotkeyBinding const fine { std::string(64, 'e'), app_a, "Ctrl+Alt+V", "v", std::nullopt, true };
    for (auto const& b : { taken, off, fine }) {
        ASSERT_TRUE(env.store->insert_binding(b).has_value());
    }
    grabs.foreign.push_back({ 'T', true, true, false });
    register_app_hotkeys(ctx, app_a);
    EXPECT_FALSE(registry.is_registered(taken.binding_id));
    EXPECT_FALSE(registry.is_registered(off.binding_id));
    EXPECT_TRUE(registry.is_registered(fine.binding_id));
    EXPECT_EQ(env.audited("hotkey.deny"),
        (std::vector { std::pair { app_a,
            Json { { "accelerator", "Ctrl+Alt+T" }, { "binding_id", taken.binding_id },
                { "msg", "快捷键已被占用: Ctrl+Alt+T" }, { "reason", "conflict" } } } }));
}

TEST_F(HotkeyFixture, UnbindChecksOwnershipAndUnregisters)
{
    open_apps.insert(app_a);
    Json const bound = value(bind(app_a, { { "accelerator", "Ctrl+Alt+N" }, { "action", "n" } }));
    std::string const id = bound.at("binding_id");
    EXPECT_EQ(failure(hotkey_unbind(ctx, { app_a, "main", "1", Json::object() })),
        std::pair(ErrorCode::einval, std::string("缺少 binding_id")));
    EXPECT_EQ(failure(hotkey_unbind(ctx, { app_a, "main", "1", { { "binding_id", std::string(64, 'f') } } })),
        std::pair(ErrorCode::enoent, std::string("绑定不存在")));
    EXPECT_EQ(failure(hotkey_unbind(ctx, { app_b, "main", "1", { { "binding_id", id } } })),
        std::pair(ErrorCode::eperm, std::string("绑定不属于该应用")));
    EXPECT_EQ(grabs.grabbed.size(), 1u);
    EXPECT_EQ(value(hotkey_unbind(ctx, { app_a, "main", "1", { { "binding_id", id } } })), (Json { { "ok", true } }));
    EXPECT_TRUE(grabs.grabbed.empty());
    EXPECT_TRUE(env.store->list_bindings(app_a)->empty());
    EXPECT_EQ(env.audited("hotkey.unbind"), (std::vector { std::pair { app_a, Json { { "binding_id", id } } } }));
}

}
}
