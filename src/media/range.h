#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrel {

// What a media request gets for its `Range` header on a file of `size` bytes.
struct RangeDecision {
    // 200 (the whole file), 206 (`first`..`last`, both included) or 416.
    int status { 200 };
    std::uint64_t first { 0 };
    std::uint64_t last { 0 };

    std::uint64_t length() const { return status == 206 ? last - first + 1 : 0; }
};

// A single "bytes=" range is honoured; a header that is not one (other units, several ranges,
// text that is not a number) is ignored as if absent, and the whole file is answered whatever its
// size: WebKit's media loader asks without a Range first and gives up on a 416 instead of
// retrying with one, and the body is streamed, so a large file costs no memory. Out-of-file
// starts and reversed ranges are 416.
RangeDecision decide_range(std::optional<std::string_view> header, std::uint64_t size);

}
