#pragma once

#include "db/records.h"
#include "hotkey/accelerator.h"
#include "util/error.h"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace nimbrel {

// What the registry asks of the desktop: system-wide key grabs by id.
class HotkeyGrabs {
public:
    virtual ~HotkeyGrabs() = default;
    // A combination that another program holds fails with ErrorCode::econflict; any other
    // failure carries the system's text.
    virtual Result<void> grab(std::int32_t id, Accelerator const&) = 0;
    // Failures are ignored: the entry goes either way.
    virtual void release(std::int32_t id) = 0;
};

// One live registration.
struct LiveHotkey {
    std::string binding_id;
    std::string app_id;
    std::string accelerator;
    std::string action;
};

struct HotkeyRegisterFailure {
    std::string message;
    // Another program (or client of the display) holds the combination.
    bool conflict { false };
};

// The app bindings registered with the desktop right now (main thread). Ids start at 4096 and are
// never reused while the process runs; id 1 is the shell's escape key and never in here.
class HotkeyRegistry {
public:
    static constexpr std::int32_t first_id = 0x1000;

    explicit HotkeyRegistry(HotkeyGrabs& grabs)
        : m_grabs(grabs)
    {
    }
    HotkeyRegistry(HotkeyRegistry const&) = delete;
    HotkeyRegistry& operator=(HotkeyRegistry const&) = delete;

    // Parses the binding's accelerator, refuses the escape key and grabs the combination under a
    // fresh id (consumed even when the grab fails).
    std::expected<std::int32_t, HotkeyRegisterFailure> register_binding(HotkeyBinding const&);
    void unregister_app(std::string_view app_id);
    void unregister_binding(std::string_view binding_id);
    // Every registration, when the desktop's grabs go away at once.
    void unregister_all();

    bool is_registered(std::string_view binding_id) const;
    // Whether a live registration of the app carries the canonical accelerator.
    bool app_has(std::string_view app_id, std::string_view accelerator) const;
    LiveHotkey const* find(std::int32_t id) const;
    std::size_t size() const { return m_live.size(); }

private:
    HotkeyGrabs& m_grabs;
    std::map<std::int32_t, LiveHotkey> m_live;
    std::int32_t m_next { first_id };
};

}
