#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbrel {

// A global key combination: the key as a virtual-key code (the product's key numbering on every
// platform; backends translate it to their own key symbols) and the three modifiers.
struct Accelerator {
    std::uint16_t key { 0 };
    bool ctrl { false };
    bool alt { false };
    bool shift { false };

    bool operator==(Accelerator const&) const = default;
};

// Parses an accelerator text such as "ctrl + shift + f5"; the error is the user-facing message.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// "Ctrl+Alt+Shift+Key", modifiers in that order, key by its canonical name.
std::string canonical_text(Accelerator const&);

// The canonical name of a virtual-key code ("A", "7", "F5", "PageUp", "Comma", ...), empty for a
// code that no accelerator can carry.
std::string_view key_name(std::uint16_t key);

// The shell's own overlay escape combination, hotkey id 1.
inline constexpr std::string_view reserved_escape_accelerator = "Ctrl+Alt+L";
inline constexpr int reserved_escape_hotkey_id = 1;

}
