#pragma once

#include "util/geometry.h"

#include <optional>
#include <string_view>

namespace nimbrel {

// The panel edges a resize drags.
struct ResizeEdges {
    bool n { false };
    bool s { false };
    bool e { false };
    bool w { false };

    bool operator==(ResizeEdges const&) const = default;
};

// A text of the letters n, s, e and w (any order, repeats allowed, at least one); none otherwise.
std::optional<ResizeEdges> parse_resize_dir(std::string_view dir);

// What a resize remembers at its start; every move is computed from it.
struct ResizeStart {
    ResizeEdges edges;
    Rect rect;
    double scale { 1 };
    Rect work;
};

// The panel rectangle for a pointer offset (dx, dy) in logical pixels since the press: the
// dragged edges follow, the opposite edges stay, the size keeps the minimum unless the work area
// is smaller, and the panel stays inside the work area by the margin.
Rect resize_move(ResizeStart const&, double dx, double dy);

}
