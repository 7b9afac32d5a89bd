#pragma once

// Unicode character data for domain to ASCII. unicode_data.cpp is generated from the Unicode data
// files by tools/gen_idna_tables.py; each table is sorted by code point for binary search.

#include <cstdint>
#include <span>

namespace nimbrel::url_detail::unicode_data {

enum class IdnaStatus : std::uint8_t { valid, mapped, deviation, ignored, disallowed };

// Code points from `first` up to the next run's `first` share a status (an IdnaStatus) and, when
// mapped, a mapping: `mapping_size` code points at `mapping_offset` in `idna_mappings`.
struct IdnaRun {
    char32_t first;
    std::uint8_t status;
    std::uint8_t mapping_size;
    std::uint16_t mapping_offset;
};

// A property value that holds from `first` up to the next run's `first`.
struct ClassRun {
    char32_t first;
    std::uint8_t value;
};

enum class BidiClass : std::uint8_t { L, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM, other };
enum class JoiningType : std::uint8_t { U, L, R, D, C, T };

// A canonical decomposition (Hangul syllables excepted): one code point (second == 0) or two.
struct Decomposition {
    char32_t code_point;
    char32_t first;
    char32_t second;
};

// A primary composite: `first` + `second` compose to `composite` (sorted by first, then second).
struct Composition {
    char32_t first;
    char32_t second;
    char32_t composite;
};

extern char const unicode_version[];
// Text made only of code points below this is in NFC already.
extern char32_t const nfc_stable_below;
extern std::span<IdnaRun const> const idna_runs;
extern std::span<char32_t const> const idna_mappings;
extern std::span<ClassRun const> const combining_classes; // canonical combining class
extern std::span<ClassRun const> const marks; // 1 for General_Category Mark
extern std::span<ClassRun const> const bidi_classes; // a BidiClass
extern std::span<ClassRun const> const joining_types; // a JoiningType
extern std::span<Decomposition const> const decompositions;
extern std::span<Composition const> const compositions;

}
