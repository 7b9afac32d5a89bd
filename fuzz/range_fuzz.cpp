// Fuzz target of the media Range rule: any header text on any file size gives 200, 206 or 416,
// and a 206 always names bytes inside the file.

#include "fuzz_check.h"
#include "media/range.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The first eight bytes choose the file size, the rest is the header.
    std::uint64_t file_size = 0;
    if (size >= sizeof file_size) {
        std::memcpy(&file_size, data, sizeof file_size);
        data += sizeof file_size;
        size -= sizeof file_size;
    }
    file_size %= 1ull << 42;
    std::string_view const header(reinterpret_cast<char const*>(data), size);
    for (auto const& candidate : { std::optional<std::string_view> { header }, std::optional<std::string_view> {} }) {
        auto const decision = nimbrel::decide_range(candidate, file_size);
        FUZZ_CHECK(decision.status == 200 || decision.status == 206 || decision.status == 416);
        if (decision.status == 206) {
            FUZZ_CHECK(decision.first <= decision.last && decision.last < file_size);
            FUZZ_CHECK(decision.length() == decision.last - decision.first + 1);
        }
        if (decision.status == 200) {
            FUZZ_CHECK(file_size <= nimbrel::max_whole_media);
        }
        if (decision.use_range_hint) {
            FUZZ_CHECK(decision.status == 416 && file_size > nimbrel::max_whole_media);
        }
    }
    return 0;
}
