/*
 * Draws an icon from distance geometry in a space of 32 × 32 units, so each size comes from the
 * same shapes. render_mark evaluates shade on a grid four times finer than the output in both
 * directions, then averages each 4 × 4 block into one pixel. Samples are either opaque or clear,
 * so soft edges arise only from that averaging.
 */
#include "icon/mark.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace nimbrel {

namespace {

struct Vec {
    double x;
    double y;
};

// Signed distance from p to a rectangle with corners c0 and c1 and corner radius r: negative
// inside, zero on the edge. For the square from 1.4 to 30.6 with r = 8, the centre (16, 16) has qx
// = qy = 8 - 14.6 = -6.6 and the result is -14.6, half the width.
double rounded_rect_distance(Vec p, Vec c0, Vec c1, double r)
{
    double const qx = std::abs(p.x - (c0.x + c1.x) / 2) + r - (c1.x - c0.x) / 2;
    double const qy = std::abs(p.y - (c0.y + c1.y) / 2) + r - (c1.y - c0.y) / 2;
    return std::min(std::max(qx, qy), 0.0) + std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) - r;
}

double segment_distance(Vec p, Vec a, Vec b)
{
    double const dx = b.x - a.x;
    double const dy = b.y - a.y;
    double const length2 = dx * dx + dy * dy;
    // A segment this short counts as a point, which keeps a zero length out of the division below.
    if (length2 <= std::ldexp(1.0, -23)) {
        return std::hypot(p.x - a.x, p.y - a.y);
    }
    // Projects p onto the line; clamping to the two ends gives the strokes round caps.
    double const t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length2, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Moves a channel toward white: lighten(64, 0.2) is 64 + 191 * 0.2 = 102.2, rounded to 102.
int lighten(int c, double factor)
{
    return std::clamp(static_cast<int>(std::lround(c + (255 - c) * factor)), 0, 255);
}

struct Sample {
    std::uint8_t r, g, b, a;
};

Sample shade(Vec p)
{
    if (rounded_rect_distance(p, { 1.4, 1.4 }, { 30.6, 30.6 }, 8) >= 0) {
        return { 0, 0, 0, 0 };
    }
    constexpr std::array<std::array<Vec, 2>, 3> glyph { {
        { Vec { 9.2, 10.8 }, Vec { 15.2, 16 } },
        { Vec { 15.2, 16 }, Vec { 9.2, 21.2 } },
        { Vec { 17.8, 21.2 }, Vec { 22.8, 21.2 } },
    } };
    for (auto const& segment : glyph) {
        if (segment_distance(p, segment[0], segment[1]) <= 1.6) {
            return { 255, 255, 255, 255 };
        }
    }
    // The gradient runs from (64, 125, 247) at the top left, u = 0, to (29, 74, 214) at the bottom
    // right, u = 1.
    double const u = std::clamp(0.55 * p.x / 32 + 0.45 * p.y / 32, 0.0, 1.0);
    std::array<int, 3> c {
        static_cast<int>(std::lround(64 - 35 * u)),
        static_cast<int>(std::lround(125 - 51 * u)),
        static_cast<int>(std::lround(247 - 33 * u)),
    };
    double const h = std::clamp(1 - std::hypot(p.x - 8, p.y - 6) / 30, 0.0, 1.0);
    for (int& channel : c) {
        channel = lighten(channel, 0.2 * h);
    }
    if (p.y < 16) {
        double const rim = rounded_rect_distance(p, { 2.3, 2.3 }, { 29.7, 29.7 }, 7.1);
        // Brightens a band one unit wide just inside the inset outline, in the upper half only.
        if (rim >= -1 && rim < 0) {
            for (int& channel : c) {
                channel = lighten(channel, 0.14);
            }
        }
    }
    return { static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]), static_cast<std::uint8_t>(c[2]), 255 };
}

}

RgbaImage render_mark(int size)
{
    int const s = std::clamp(size, 1, max_mark_size);
    int const n = 4 * s;
    double const per_unit = n / 32.0;
    // The supersampled square lives only for this call.
    std::vector<Sample> samples(static_cast<std::size_t>(n) * n);
    for (int j = 0; j < n; ++j) {
        for (int k = 0; k < n; ++k) {
            samples[static_cast<std::size_t>(j) * n + k] = shade({ (k + 0.5) / per_unit, (j + 0.5) / per_unit });
        }
    }

    RgbaImage image { s, s, std::vector<std::uint8_t>(static_cast<std::size_t>(s) * s * 4) };
    for (int row = 0; row < s; ++row) {
        for (int col = 0; col < s; ++col) {
            std::uint32_t alpha_sum = 0;
            std::array<std::uint32_t, 3> weighted {};
            for (int dj = 0; dj < 4; ++dj) {
                for (int dk = 0; dk < 4; ++dk) {
                    Sample const& sample = samples[static_cast<std::size_t>(row * 4 + dj) * n + col * 4 + dk];
                    alpha_sum += sample.a;
                    weighted[0] += std::uint32_t(sample.r) * sample.a;
                    weighted[1] += std::uint32_t(sample.g) * sample.a;
                    weighted[2] += std::uint32_t(sample.b) * sample.a;
                }
            }
            std::uint8_t* out = &image.pixels[(static_cast<std::size_t>(row) * s + col) * 4];
            for (int c = 0; c < 3; ++c) {
                // Dividing by the alpha sum keeps clear samples from darkening the edge: 8 white
                // and 8 clear samples give colour 255 with alpha 2040 / 16 = 127.
                out[c] = static_cast<std::uint8_t>(alpha_sum == 0 ? 0 : weighted[c] / alpha_sum);
            }
            out[3] = static_cast<std::uint8_t>(alpha_sum / 16);
        }
    }
    return image;
}

}
