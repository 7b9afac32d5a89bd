/*
 * Lets apps bind, unbind and list global hotkeys, and connects the stored bindings with the live
 * registrations in ctx.registry. The store holds what an app asked for, while the registry holds
 * what is active now, so a binding can exist without being registered. register_app_hotkeys brings
 * stored bindings to life and unregister_app_hotkeys ends them without deleting rows. A key press
 * comes in by registry id and goes out to the owning app through ctx.deliver.
 */
#include "hotkey/hotkey_capabilities.h"

#include "util/json_args.h"

namespace nimbrel {

namespace {

// Every store failure is reported as eio. Only the message is carried over.
Error store_error(Error const& e)
{
    return Error { ErrorCode::eio, e.message, {}, {} };
}

Json binding_answer(HotkeyContext& ctx, HotkeyBinding const& b)
{
    return Json { { "accelerator", b.accelerator }, { "binding_id", b.binding_id },
        { "registered", ctx.registry.is_registered(b.binding_id) } };
}

// The checks run from cheap to broad: arguments, the app's own bindings, the reserved combination,
// the limit, other apps and finally the live registry. Only then is anything changed.
Result<Json> bind(HotkeyContext& ctx, CapabilityCall const& call)
{
    auto const accelerator = TRY(required_string(call.args, "accelerator", "缺少 accelerator"));
    auto const action = TRY(required_string(call.args, "action", "缺少 action"));
    if (action.empty() || action.size() > 32) {
        return Error::invalid("action 长度须在 1-32 之间");
    }
    auto const title = string_member(call.args, "title");

    auto const parsed = parse_accelerator(accelerator);
    if (!parsed) {
        return Error::invalid(parsed.error());
    }
    // From here on only the canonical text is compared and stored, so "control+f5" and "Ctrl + F5"
    // count as the same combination.
    std::string const canonical = canonical_text(*parsed);

    auto own = ctx.store.list_bindings(call.app_id);
    if (!own) {
        return store_error(own.error());
    }
    // This runs before the limit check, so an app already at its limit can repeat an earlier bind
    // and get the same binding_id back. A repeat does not update the title, and a different action
    // is a conflict.
    for (auto const& b : *own) {
        if (b.accelerator != canonical) {
            continue;
        }
        if (b.action == action) {
            return binding_answer(ctx, b);
        }
        return Error { ErrorCode::econflict, canonical + " 已绑定到动作 " + b.action, {}, {} };
    }
    if (canonical == reserved_escape_accelerator) {
        return Error::invalid(std::string(reserved_escape_accelerator) + " 是壳保留的穿透逃生快捷键");
    }
    auto const count = ctx.store.count_bindings(call.app_id);
    if (!count) {
        return store_error(count.error());
    }
    // Using >= leaves at most max_bindings_per_app rows after the insert. Disabled bindings count
    // too.
    if (*count >= max_bindings_per_app) {
        return Error { ErrorCode::etoolarge, "每个应用最多 " + std::to_string(max_bindings_per_app) + " 个全局快捷键",
            {}, {} };
    }
    auto all = ctx.store.list_all_bindings();
    if (!all) {
        return store_error(all.error());
    }
    // A combination held by another app blocks this one even if that app is not running or its
    // binding is disabled.
    for (auto const& b : *all) {
        if (b.app_id == call.app_id || b.accelerator != canonical) {
            continue;
        }
        std::string name = b.app_id;
        // If the app's record cannot be read, the message falls back to its id.
        if (auto app = ctx.store.get_app(b.app_id); app && *app) {
            name = (*app)->name;
        }
        return Error { ErrorCode::econflict, canonical + " 已被应用「" + name + "」占用", {}, {} };
    }
    if (ctx.registry.app_has(call.app_id, canonical)) {
        return Error { ErrorCode::econflict, canonical + " 已在运行中的本应用里注册", {}, {} };
    }

    HotkeyBinding binding { .binding_id = ctx.new_id(),
        .app_id = call.app_id,
        .accelerator = canonical,
        .action = action,
        .title = title,
        .enabled = true };
    bool registered = false;
    // Without an open main window the binding is only stored, and the answer says registered
    // false. Registering before the insert means that a combination refused by the registry is
    // never saved.
    if (ctx.main_window_open(call.app_id)) {
        auto id = ctx.registry.register_binding(binding);
        if (!id) {
            return Error { id.error().conflict ? ErrorCode::econflict : ErrorCode::einval, id.error().message, {}, {} };
        }
        registered = true;
    }
    if (auto inserted = ctx.store.insert_binding(binding); !inserted) {
        // A registration made above stays live until the app closes.
        return store_error(inserted.error());
    }
    ctx.audit.write("hotkey.bind", call.app_id, Json { { "accelerator", canonical }, { "action", action } });
    return Json { { "accelerator", canonical }, { "binding_id", binding.binding_id }, { "registered", registered } };
}

Result<Json> unbind(HotkeyContext& ctx, CapabilityCall const& call)
{
    auto const binding_id = TRY(required_string(call.args, "binding_id", "缺少 binding_id"));
    auto binding = ctx.store.get_binding(binding_id);
    if (!binding) {
        return store_error(binding.error());
    }
    if (!*binding) {
        return Error { ErrorCode::enoent, "绑定不存在", {}, {} };
    }
    // The binding id comes from the caller, so ownership is checked before anything is removed.
    if ((*binding)->app_id != call.app_id) {
        return Error { ErrorCode::eperm, "绑定不属于该应用", {}, {} };
    }
    ctx.registry.unregister_binding(binding_id);
    if (auto deleted = ctx.store.delete_binding(binding_id); !deleted) {
        return store_error(deleted.error());
    }
    ctx.audit.write("hotkey.unbind", call.app_id, Json { { "binding_id", binding_id } });
    return Json { { "ok", true } };
}

}

// The registered flag is taken from the registry at call time and is not stored. A missing title
// appears as null, so each view has the same keys.
Result<Json> hotkey_views(HotkeyContext& ctx, std::string_view app_id)
{
    auto bindings = ctx.store.list_bindings(app_id);
    if (!bindings) {
        return store_error(bindings.error());
    }
    Json views = Json::array();
    for (auto const& b : *bindings) {
        views.push_back(Json { { "accelerator", b.accelerator }, { "action", b.action }, { "binding_id", b.binding_id },
            { "enabled", b.enabled }, { "registered", ctx.registry.is_registered(b.binding_id) },
            { "title", b.title ? Json(*b.title) : Json(nullptr) } });
    }
    return views;
}

CapabilityOutcome hotkey_bind(HotkeyContext& ctx, CapabilityCall const& call)
{
    return outcome_of(bind(ctx, call));
}

CapabilityOutcome hotkey_unbind(HotkeyContext& ctx, CapabilityCall const& call)
{
    return outcome_of(unbind(ctx, call));
}

CapabilityOutcome hotkey_list(HotkeyContext& ctx, CapabilityCall const& call)
{
    auto views = hotkey_views(ctx, call.app_id);
    if (!views) {
        return std::move(views.error());
    }
    return CapabilityOutcome { std::in_place_index<0>, Json { { "bindings", std::move(*views) } } };
}

// Can be called again without harm to existing registrations, since live bindings are skipped. If
// the store cannot be read, nothing is registered and no error is reported.
void register_app_hotkeys(HotkeyContext& ctx, std::string_view app_id)
{
    auto bindings = ctx.store.list_bindings(app_id);
    if (!bindings) {
        return;
    }
    for (auto const& b : *bindings) {
        if (!b.enabled || ctx.registry.is_registered(b.binding_id)) {
            continue;
        }
        auto id = ctx.registry.register_binding(b);
        // One refused binding does not stop the rest. It is written to the audit log and its row
        // stays, so a later call tries it again.
        if (!id) {
            ctx.audit.write("hotkey.deny", app_id,
                Json { { "accelerator", b.accelerator }, { "binding_id", b.binding_id }, { "msg", id.error().message },
                    { "reason", id.error().conflict ? "conflict" : "invalid" } });
        }
    }
}

void unregister_app_hotkeys(HotkeyContext& ctx, std::string_view app_id)
{
    ctx.registry.unregister_app(app_id);
}

void app_hotkey_pressed(HotkeyContext& ctx, std::int32_t id)
{
    LiveHotkey const* live = ctx.registry.find(id);
    // An id that is not in the registry is ignored, for example when the hotkey was unregistered
    // before its press was handled.
    if (!live) {
        return;
    }
    // Copies: delivering may change the registry.
    LiveHotkey const fired = *live;
    if (ctx.deliver) {
        ctx.deliver(fired.app_id, Json { { "accelerator", fired.accelerator }, { "action", fired.action } });
    }
    // Written even when no deliver callback is set, so the log shows presses and does not prove
    // delivery.
    ctx.audit.write(
        "hotkey.fire", fired.app_id, Json { { "accelerator", fired.accelerator }, { "action", fired.action } });
}

}
