// range: the media protocol's decision for a Range header on a file of a given size.

#include "args.h"
#include "commands.h"
#include "media/range.h"

#include <charconv>
#include <string>

namespace nimbrel::dev {

int cmd_range(std::span<char const* const> argv)
{
    auto args = Args::parse(argv, {});
    if (!args) {
        return usage_error(args.error().message);
    }
    // HEADER has to be present even when there is no Range header, because the two arguments are
    // told apart by position alone.
    if (args->positional().size() != 2) {
        return usage_error("range takes HEADER and SIZE (\"\" for no Range header)");
    }
    auto const& header = args->positional()[0];
    auto const& size_text = args->positional()[1];
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    // from_chars skips no blanks, takes no minus sign for an unsigned type and stops at the first
    // non-digit. Comparing end with the end of the text therefore rejects "12k", and ec catches
    // values too large for 64 bits.
    if (size_text.empty() || ec != std::errc {} || end != size_text.data() + size_text.size()) {
        return usage_error("SIZE must be a number of bytes");
    }
    // An empty HEADER becomes nullopt, so the rule sees a missing header and not an empty one.
    auto decision = decide_range(header.empty() ? std::nullopt : std::optional<std::string_view>(header), size);
    auto total = std::to_string(size);
    if (decision.status == 206) {
        // Both ends are inclusive: first 0 and last 99 of a 1000-byte file print "bytes
        // 0-99/1000".
        print_json({ { "status", 206 }, { "first", decision.first }, { "last", decision.last },
            { "content_range",
                "bytes " + std::to_string(decision.first) + "-" + std::to_string(decision.last) + "/" + total } });
        return Exit::accepted;
    }
    if (decision.status == 200) {
        print_json({ { "status", 200 }, { "length", size } });
        return Exit::accepted;
    }
    // Whatever is neither 206 nor 200 is reported as 416, with "*" in place of the range and the
    // size still given.
    Json out = { { "status", 416 }, { "content_range", "bytes */" + total } };
    if (decision.use_range_hint) {
        out["hint"] = "use Range";
    }
    print_json(out);
    return Exit::refused;
}

}
