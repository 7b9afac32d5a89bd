/*
 * Turns each accelerator into a platform global hotkey under the caller's id and releases it by
 * that same id; the platform is held by reference and must outlive this object.
 */
#pragma once

#include "hotkey/hotkey_registry.h"
#include "platform/platform.h"

namespace nimbrel {

// App hotkeys grabbed through the platform's global hotkeys.
class PlatformHotkeyGrabs final : public HotkeyGrabs {
public:
    explicit PlatformHotkeyGrabs(Platform& platform)
        : m_platform(platform)
    {
    }
    Result<void> grab(std::int32_t id, Accelerator const& a) override
    {
        return m_platform.register_hotkey(id, Hotkey { { a.ctrl, a.alt, a.shift }, a.key });
    }
    void release(std::int32_t id) override { m_platform.unregister_hotkey(id); }

private:
    Platform& m_platform;
};

}
