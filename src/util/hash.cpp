/*
 * Turns bytes into text as hexadecimal or base64, and reads base64 back. The SHA-256 text is the
 * binary digest passed through the hex writer. Encoder and decoder share one alphabet, from which
 * the reverse table is computed at compile time, so the two cannot drift apart.
 */
#include "util/hash.h"

#include "util/sha256.h"

#include <array>
#include <cstdint>

namespace nimbrel {

namespace {

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each alphabet character; -1 for every other byte ('=' included).
constexpr std::array<std::int8_t, 256> base64_values = [] {
    std::array<std::int8_t, 256> values {};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}();

}

std::string hex_lower(unsigned char const* data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0x4f becomes "4f".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes)
{
    auto digest = sha256(bytes);
    return hex_lower(digest.data(), digest.size());
}

// Packs three bytes into 24 bits and writes them as four 6-bit indexes, highest first. "Man" is
// 0x4d616e, which splits into 19, 22, 5, 46 and gives "TWFu".
std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts through unsigned char stop a byte of 0x80 or more from being sign-extended
        // over the rest of the group.
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8
            | static_cast<unsigned char>(bytes[i + 2]);
        out += base64_alphabet[(group >> 18) & 63];
        out += base64_alphabet[(group >> 12) & 63];
        out += base64_alphabet[(group >> 6) & 63];
        out += base64_alphabet[group & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One or two bytes are left, and the missing low bits are zero. "M" gives 0x4d0000, indexes 19
    // and 16, hence "TQ==".
    if (rest > 0) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += base64_alphabet[(group >> 18) & 63];
        out += base64_alphabet[(group >> 12) & 63];
        out += rest == 2 ? base64_alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict: whole groups of four alphabet characters, and padding ("=" or "==") only at the very end
// of the last group. Bits the padding leaves over must be zero, so each text has one meaning.
Result<std::string> base64_decode(std::string_view text)
{
    auto invalid = [] { return Error::invalid("invalid base64"); };
    if (text.size() % 4 != 0) {
        return invalid();
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // The size is a nonzero multiple of 4 here, so the second last character exists.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string out;
    out.reserve(3 * (text.size() / 4));
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        // Only the counted padding is exempt from the table lookup. Any other '=' maps to -1 and
        // is refused, as in "A===", where the second character is still data.
        std::size_t data_chars = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::int8_t value = 0;
            if (k < data_chars) {
                value = base64_values[static_cast<unsigned char>(text[i + k])];
                if (value < 0) {
                    return invalid();
                }
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // Padding positions added zero bits, so what remains in the unused bytes came from the
        // last data character. "TQ==" leaves 0, while "TR==" leaves 0x1000 and is refused.
        if ((padding == 1 && last && (group & 0xff) != 0) || (padding == 2 && last && (group & 0xffff) != 0)) {
            return invalid();
        }
        out += static_cast<char>(group >> 16);
        // Two data characters carry one byte, three carry two, four carry three.
        if (data_chars > 2) {
            out += static_cast<char>((group >> 8) & 0xff);
        }
        if (data_chars > 3) {
            out += static_cast<char>(group & 0xff);
        }
    }
    return out;
}

}
