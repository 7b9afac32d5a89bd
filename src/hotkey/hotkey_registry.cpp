/*
 * Keeps a table of live hotkeys, keyed by grab id, in step with the key grabs held at the desktop.
 * An entry is added only after its grab succeeded, and each removal path releases the grab along
 * with the entry. Lookups by binding or app scan the table, while a key id is looked up directly.
 */
#include "hotkey/hotkey_registry.h"

#include <algorithm>
#include <vector>

namespace nimbrel {

std::expected<std::int32_t, HotkeyRegisterFailure> HotkeyRegistry::register_binding(HotkeyBinding const& binding)
{
    auto const parsed = parse_accelerator(binding.accelerator);
    if (!parsed) {
        return std::unexpected(HotkeyRegisterFailure { parsed.error(), false });
    }
    std::string const canonical = canonical_text(*parsed);
    // Compares the canonical text, so the binding's own spelling of the accelerator does not
    // matter.
    if (canonical == reserved_escape_accelerator) {
        return std::unexpected(HotkeyRegisterFailure {
            std::string(reserved_escape_accelerator) + " 是壳保留的穿透逃生快捷键，不能绑定", false });
    }
    std::int32_t const id = m_next++;
    if (auto grabbed = m_grabs.grab(id, *parsed); !grabbed) {
        if (grabbed.error().code == ErrorCode::econflict) {
            return std::unexpected(HotkeyRegisterFailure { "快捷键已被占用: " + canonical, true });
        }
        return std::unexpected(HotkeyRegisterFailure { "注册快捷键失败: " + grabbed.error().message, false });
    }
    // Stores the canonical accelerator because app_has compares the strings exactly.
    m_live[id] = { binding.binding_id, binding.app_id, canonical, binding.action };
    return id;
}

void HotkeyRegistry::unregister_app(std::string_view app_id)
{
    // Ids are collected first, since erasing inside the range-for would invalidate its iterator.
    std::vector<std::int32_t> ids;
    for (auto const& [id, live] : m_live) {
        if (live.app_id == app_id) {
            ids.push_back(id);
        }
    }
    for (auto id : ids) {
        m_grabs.release(id);
        m_live.erase(id);
    }
}

void HotkeyRegistry::unregister_binding(std::string_view binding_id)
{
    for (auto it = m_live.begin(); it != m_live.end();) {
        if (it->second.binding_id == binding_id) {
            m_grabs.release(it->first);
            // The scan goes on after a match, because register_binding does not refuse a second
            // entry with the same binding id.
            it = m_live.erase(it);
        } else {
            ++it;
        }
    }
}

void HotkeyRegistry::unregister_all()
{
    for (auto const& [id, live] : m_live) {
        m_grabs.release(id);
    }
    m_live.clear();
}

bool HotkeyRegistry::is_registered(std::string_view binding_id) const
{
    return std::ranges::any_of(m_live, [&](auto const& entry) { return entry.second.binding_id == binding_id; });
}

bool HotkeyRegistry::app_has(std::string_view app_id, std::string_view accelerator) const
{
    return std::ranges::any_of(m_live,
        [&](auto const& entry) { return entry.second.app_id == app_id && entry.second.accelerator == accelerator; });
}

// The pointer leads into the map: other insertions leave it valid, erasing its entry does not.
LiveHotkey const* HotkeyRegistry::find(std::int32_t id) const
{
    auto it = m_live.find(id);
    return it == m_live.end() ? nullptr : &it->second;
}

}
