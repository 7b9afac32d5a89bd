// Punycode (the "bootstring" encoding of IDNA labels, RFC 3492) for domain to ASCII.

#include "url/url_internal.h"

#include <limits>

namespace nimbrel::url_detail {

namespace {

// The loop in adapt stops at 455, (35 * 26) / 2, so the later product 36 * delta is at most 16380
// and cannot overflow.
constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
constexpr std::uint32_t initial_bias = 72, initial_n = 128;
constexpr std::uint32_t max_value = std::numeric_limits<std::uint32_t>::max();

// Gives the bias for the next number. The first delta is divided by 700, later ones by 2. `points`
// counts the code points including the new one, so it is at least 1 and can be divided by.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first)
{
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

char encode_digit(std::uint32_t d)
{
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

std::optional<std::uint32_t> decode_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint32_t>(c - '0' + 26);
    }
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'z') {
        return static_cast<std::uint32_t>(c - 'a');
    }
    return std::nullopt;
}

// Clamps k - bias to tmin..tmax. Testing k <= bias first keeps the unsigned subtraction from
// wrapping. With bias 72, k = 36 and 72 give 1, and k = 108 gives 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias)
{
    return k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
}

}

// Copies the ASCII characters, then writes each other code point as a delta in ascending code
// point order. The result has no "xn--" prefix, and an all-ASCII label still gets the final '-'.
// "bücher" leaves "bcher-", its delta is 124 * 6 + 1 = 745, and the digits 10, 21, 0 complete
// "bcher-kva".
std::optional<std::string> punycode_encode(std::u32string_view label)
{
    std::string out;
    for (char32_t c : label) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        }
    }
    auto const basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    if (basic > 0) {
        out.push_back('-');
    }
    std::uint32_t n = initial_n, delta = 0, bias = initial_bias;
    while (handled < label.size()) {
        std::uint32_t m = max_value;
        for (char32_t c : label) {
            if (c >= n && c < m) {
                m = c;
            }
        }
        // Tested by division before the multiplication below, which could otherwise wrap
        // unnoticed.
        if ((m - n) > (max_value - delta) / (handled + 1)) {
            return std::nullopt;
        }
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : label) {
            // Characters below n are already placed, so each is one more position to skip. A
            // result of 0 means the counter wrapped.
            if (c < n && ++delta == 0) {
                return std::nullopt;
            }
            if (c == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = base;; k += base) {
                    std::uint32_t t = threshold(k, bias);
                    if (q < t) {
                        break;
                    }
                    out.push_back(encode_digit(t + (q - t) % (base - t)));
                    q = (q - t) / (base - t);
                }
                out.push_back(encode_digit(q));
                bias = adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view encoded)
{
    std::u32string out;
    // The last '-' is the delimiter, so hyphens belonging to the literal part survive.
    std::size_t dash = encoded.rfind('-');
    std::size_t in = 0;
    if (dash != std::string_view::npos) {
        for (std::size_t j = 0; j < dash; ++j) {
            auto c = static_cast<unsigned char>(encoded[j]);
            if (c >= 0x80) {
                return std::nullopt;
            }
            out.push_back(c);
        }
        in = dash + 1;
    }
    std::uint32_t n = initial_n, i = 0, bias = initial_bias;
    while (in < encoded.size()) {
        std::uint32_t old_i = i, w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (in >= encoded.size()) {
                return std::nullopt;
            }
            auto digit = decode_digit(encoded[in++]);
            // Keeps i + digit * w within 32 bits; w starts at 1 and only grows, so the division is
            // valid.
            if (!digit || *digit > (max_value - i) / w) {
                return std::nullopt;
            }
            i += *digit * w;
            std::uint32_t t = threshold(k, bias);
            if (*digit < t) {
                break;
            }
            if (w > max_value / (base - t)) {
                return std::nullopt;
            }
            w *= base - t;
        }
        auto const length = static_cast<std::uint32_t>(out.size() + 1);
        // i is incremented after each insertion, so old_i is 0 only for the first number.
        bias = adapt(i - old_i, length, old_i == 0);
        if (i / length > max_value - n) {
            return std::nullopt;
        }
        // The quotient moves the code point on and the remainder is the insert position. "tda"
        // gives i = 19 + 3 * 35 = 124 with length 1, so n = 252 (U+00FC) goes in at 0.
        n += i / length;
        i %= length;
        if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) {
            return std::nullopt;
        }
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

}
