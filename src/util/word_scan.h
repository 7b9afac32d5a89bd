#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Eight bytes at a time: the scans of the bulk JSON parser and of the script escaper.
namespace nimbrel::word_scan {

inline constexpr std::uint64_t ones = 0x0101010101010101ull;
inline constexpr std::uint64_t highs = 0x8080808080808080ull;

inline std::uint64_t load8(char const* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// Non-zero when one of the eight bytes is below `n` (n <= 128).
constexpr std::uint64_t any_below(std::uint64_t word, unsigned n)
{
    return (word - ones * n) & ~word & highs;
}

constexpr std::uint64_t any_equal(std::uint64_t word, unsigned char c)
{
    std::uint64_t const x = word ^ (ones * c);
    return (x - ones) & ~x & highs;
}

// Copies out of a long text go in blocks small enough to still be in the cache from the scan.
inline constexpr std::size_t copy_block = 64 * 1024;

}
