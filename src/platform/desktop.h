#pragma once

#include "util/geometry.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// A monitor: its whole rectangle and the part not taken by panels and taskbars (physical pixels).
struct Monitor {
    Rect bounds;
    Rect work_area;
    double scale { 1.0 };
    bool primary { false };
    bool operator==(Monitor const&) const = default;
};

// The monitor whose rectangle contains `point`; none when the point is off every monitor.
std::optional<Monitor> monitor_containing(std::vector<Monitor> const&, Point);
// The monitor containing `point`, else the one whose rectangle is nearest to it (the first of
// equals); none only when there are no monitors.
std::optional<Monitor> monitor_nearest(std::vector<Monitor> const&, Point);
// The primary monitor, else the first; none when there are none.
std::optional<Monitor> primary_monitor(std::vector<Monitor> const&);

enum class MessageKind { info, error };

// A named choice of the file picker: the files of these MIME types.
struct FileFilter {
    std::string name;
    std::vector<std::string> mime_types;
    bool operator==(FileFilter const&) const = default;
};

// The modifiers of a global hotkey. The key is a virtual-key code as the accelerator parser gives
// it: 'A'-'Z', '0'-'9', F1-F24 = 0x70-0x87, Tab 0x09, Escape 0x1B, Space 0x20, PageUp 0x21,
// PageDown 0x22, End 0x23, Home 0x24, Left 0x25, Up 0x26, Right 0x27, Down 0x28, Insert 0x2D,
// Delete 0x2E, ';' 0xBA, '=' 0xBB, ',' 0xBC, '-' 0xBD, '.' 0xBE, '/' 0xBF.
struct HotkeyModifiers {
    bool ctrl { false };
    bool alt { false };
    bool shift { false };
    bool operator==(HotkeyModifiers const&) const = default;
};

struct Hotkey {
    HotkeyModifiers modifiers;
    uint16_t virtual_key { 0 };
    bool operator==(Hotkey const&) const = default;
};

}
