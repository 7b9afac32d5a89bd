#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrel {

// Whole-file answers stop here; larger files are served in ranges only.
inline constexpr std::uint64_t max_whole_media = 64ull * 1024 * 1024;

// What a media request gets for its `Range` header on a file of `size` bytes.
struct RangeDecision {
    // 200 (the whole file), 206 (`first`..`last`, both included) or 416.
    int status { 200 };
    std::uint64_t first { 0 };
    std::uint64_t last { 0 };
    // A 416 for a file over the whole-file limit requested without a usable range: the answer
    // carries the "use Range" hint.
    bool use_range_hint { false };

    std::uint64_t length() const { return status == 206 ? last - first + 1 : 0; }
};

// A single "bytes=" range is honoured; a header that is not one (other units, several ranges,
// text that is not a number) is ignored as if absent. Out-of-file starts and reversed ranges
// are 416.
RangeDecision decide_range(std::optional<std::string_view> header, std::uint64_t size);

}
