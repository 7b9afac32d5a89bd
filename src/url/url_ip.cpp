// IPv4 and IPv6 hosts: the lenient number forms browsers accept, and the canonical text.

#include "url/url_internal.h"

#include <vector>

namespace nimbrel::url_detail {

namespace {

// An IPv4 part as a number in decimal, octal ("0" prefix) or hex ("0x" prefix). Values beyond
// 2^32 saturate: only "too large" matters past that point.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input)
{
    // split_dots yields an empty part for input such as "1..2", so this check is what makes
    // doubled dots fail.
    if (input.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    // A prefix needs at least two characters, so "0" alone stays decimal. "0x" with nothing after
    // it leaves no digits for the loop and yields 0.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        radix = 8;
        input.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char ch : input) {
        auto c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 16 && is_ascii_hex(c)) {
            digit = (c | 0x20) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        // Octal parts can arrive here with an 8 or 9: "08" fails instead of being read as decimal.
        if (digit >= radix) {
            return std::nullopt;
        }
        value = value * radix + digit;
        // Capping after each digit keeps the next multiplication by at most 16 far below 2^64,
        // however long the part is. The cap still exceeds the largest limit in parse_ipv4, 2^32.
        if (value > (std::uint64_t { 1 } << 40)) {
            value = std::uint64_t { 1 } << 40;
        }
    }
    return value;
}

// The result has one part more than there are dots, so it is never empty: "" gives one empty part,
// "1." gives "1" and "". The parts are views into the text behind `input`, which must outlive
// them.
std::vector<std::string_view> split_dots(std::string_view input)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

void append_hex(std::string& out, std::uint16_t value)
{
    static constexpr char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned nibble = (value >> shift) & 15u;
        // Leading zeros are skipped, but the last nibble is written in any case so that 0 becomes
        // "0". 0x0db8 gives "db8".
        if (nibble != 0 || started || shift == 0) {
            out.push_back(digits[nibble]);
            started = true;
        }
    }
}

}

// Judges the last label after ignoring one trailing dot: "1.2.3.4." is judged by "4", while "a.."
// still ends in an empty label and gives false.
bool ends_in_number(std::string_view domain)
{
    if (!domain.empty() && domain.back() == '.') {
        if (domain.size() == 1) {
            return false;
        }
        domain.remove_suffix(1);
    }
    std::size_t dot = domain.rfind('.');
    std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty()) {
        return false;
    }
    bool all_digits = true;
    for (char c : last) {
        all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
    }
    // Plain digits count even where parse_ipv4_number refuses them: "09" is bad octal, yet it is a
    // number here.
    if (all_digits) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input)
{
    auto parts = split_dots(input);
    // One trailing dot is allowed. The size check keeps the single part of an empty input, so that
    // `parts` stays non-empty for the indexing below and the number parser rejects it.
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::uint64_t numbers[4] {};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto number = parse_ipv4_number(parts[i]);
        if (!number) {
            return std::nullopt;
        }
        numbers[i] = *number;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    std::uint64_t last = numbers[parts.size() - 1];
    // With n parts the last one covers 5 - n bytes: it must be below 2^8 for four parts, 2^24 for
    // two and 2^32 for one. That last limit needs the 64-bit shift.
    if (last >= (std::uint64_t { 1 } << (8 * (5 - parts.size())))) {
        return std::nullopt;
    }
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address)
{
    std::string out;
    out.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 255u);
        if (shift != 0) {
            out.push_back('.');
        }
    }
    return out;
}

// `piece` is the index of the next piece to write, and `compress` the index just after the "::",
// or -1. Pieces are stored from left to right first; those after the "::" move to the end
// afterwards.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input)
{
    std::array<std::uint16_t, 8> address {};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    std::size_t const n = input.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return std::nullopt;
        }
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) {
            return std::nullopt;
        }
        // The first colon of an inner "::" was consumed after the preceding piece, so a colon here
        // is the second. A second "::" fails, as the lengths of the two gaps would be ambiguous.
        if (at(p) == ':') {
            if (compress != -1) {
                return std::nullopt;
            }
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
            int c = at(p) | 0x20;
            value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) {
                return std::nullopt;
            }
            // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them
            // again as decimal. The tail fills two pieces, hence the limit of 6 on `piece`.
            p -= length;
            if (piece > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) {
                    return std::nullopt;
                }
                while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                // Two numbers share a piece: 192 then 168 gives 192 * 256 + 168 = 0xc0a8. `piece`
                // therefore advances after the second and the fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (at(p) == ':') {
            ++p;
            // "1:" fails here, but "1::" passes because its second colon is still ahead.
            if (at(p) == -1) {
                return std::nullopt;
            }
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // For "1::2", `compress` is 2 and `piece` is 3, so one swap exchanges address[7] with
        // address[2] and leaves zeros in between.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(std::array<std::uint16_t, 8> const& address)
{
    // The first longest run of two or more zero pieces becomes "::".
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        // The strict comparison keeps the first of equally long runs, and `best` starting at 1
        // leaves a lone zero uncompressed.
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out;
    out.reserve(39);
    bool skipping = false;
    for (int i = 0; i < 8; ++i) {
        if (skipping && address[i] == 0) {
            continue;
        }
        skipping = false;
        if (compress == i) {
            // Past index 0 the piece before has already written one colon, so a single one
            // completes the "::".
            out += i == 0 ? "::" : ":";
            skipping = true;
            continue;
        }
        append_hex(out, address[i]);
        if (i != 7) {
            out.push_back(':');
        }
    }
    return out;
}

}
