// Lookups in the generated Unicode tables and NFC (canonical decomposition, canonical ordering,
// canonical composition; Hangul syllables by arithmetic).

#include "url/url_unicode.h"

#include <algorithm>

namespace nimbrel::url_detail {

namespace ud = unicode_data;

namespace {

// The run that holds `c`: the last one starting at or before it (the first run starts at 0).
template<typename Run> Run const& run_of(std::span<Run const> runs, char32_t c)
{
    // upper_bound yields the first run that starts after c, so stepping back one is valid only
    // while the table is sorted and begins at 0.
    auto it = std::upper_bound(runs.begin(), runs.end(), c, [](char32_t v, Run const& r) { return v < r.first; });
    return *(it - 1);
}

// hangul_t_base lies one before the first trailing consonant, so offset 0 means a syllable without
// one, and the count of 28 includes that case.
constexpr char32_t hangul_s_base = 0xAC00, hangul_l_base = 0x1100, hangul_v_base = 0x1161, hangul_t_base = 0x11A7;
constexpr char32_t hangul_l_count = 19, hangul_v_count = 21, hangul_t_count = 28;
constexpr char32_t hangul_n_count = hangul_v_count * hangul_t_count;
constexpr char32_t hangul_s_count = hangul_l_count * hangul_n_count;

// Appends the full canonical decomposition of c. A Hangul syllable is split by arithmetic: U+AC01
// has index 1, which gives U+1100, U+1161 and U+11A8. Other characters are looked up, and those
// without an entry are appended unchanged.
void decompose(char32_t c, std::u32string& out)
{
    if (c >= hangul_s_base && c < hangul_s_base + hangul_s_count) {
        char32_t const index = c - hangul_s_base;
        out.push_back(hangul_l_base + index / hangul_n_count);
        out.push_back(hangul_v_base + (index % hangul_n_count) / hangul_t_count);
        if (index % hangul_t_count != 0) {
            out.push_back(hangul_t_base + index % hangul_t_count);
        }
        return;
    }
    auto const& table = ud::decompositions;
    auto it = std::lower_bound(
        table.begin(), table.end(), c, [](ud::Decomposition const& d, char32_t v) { return d.code_point < v; });
    if (it == table.end() || it->code_point != c) {
        out.push_back(c);
        return;
    }
    // Either half may decompose further, hence the recursion; taking the first half before the
    // second keeps the text order. A second value of 0 marks a mapping to a single character.
    decompose(it->first, out);
    if (it->second != 0) {
        decompose(it->second, out);
    }
}

// The primary composite of a pair; 0 when they do not compose.
char32_t compose(char32_t first, char32_t second)
{
    // Leading consonant plus vowel gives a syllable without a trailing consonant: U+1100 and
    // U+1161 give U+AC00.
    if (first >= hangul_l_base && first < hangul_l_base + hangul_l_count && second >= hangul_v_base
        && second < hangul_v_base + hangul_v_count) {
        return hangul_s_base + ((first - hangul_l_base) * hangul_v_count + (second - hangul_v_base)) * hangul_t_count;
    }
    // Only a syllable that has no trailing consonant yet can take one. The strict comparison
    // excludes hangul_t_base itself, which stands for none: U+AC00 and U+11A8 give U+AC01.
    if (first >= hangul_s_base && first < hangul_s_base + hangul_s_count
        && (first - hangul_s_base) % hangul_t_count == 0 && second > hangul_t_base
        && second < hangul_t_base + hangul_t_count) {
        return first + (second - hangul_t_base);
    }
    auto const& table = ud::compositions;
    // The search needs the table sorted by first, then by second, the same order the comparator
    // uses.
    auto it = std::lower_bound(table.begin(), table.end(), std::pair { first, second },
        [](ud::Composition const& c, std::pair<char32_t, char32_t> const& v) {
            return c.first != v.first ? c.first < v.first : c.second < v.second;
        });
    return it != table.end() && it->first == first && it->second == second ? it->composite : 0;
}

}

// The mapping is a view into the static table, so nothing is copied or owned by the entry.
IdnaEntry idna_entry(char32_t c)
{
    auto const& run = run_of(ud::idna_runs, c);
    return { static_cast<ud::IdnaStatus>(run.status),
        std::u32string_view(ud::idna_mappings.data() + run.mapping_offset, run.mapping_size) };
}

std::uint8_t combining_class(char32_t c)
{
    return c < ud::nfc_stable_below ? 0 : run_of(ud::combining_classes, c).value;
}

bool is_mark(char32_t c)
{
    return run_of(ud::marks, c).value != 0;
}

ud::BidiClass bidi_class(char32_t c)
{
    return static_cast<ud::BidiClass>(run_of(ud::bidi_classes, c).value);
}

ud::JoiningType joining_type(char32_t c)
{
    return static_cast<ud::JoiningType>(run_of(ud::joining_types, c).value);
}

// Decomposes everything, orders the marks, then composes into a new string. Text wholly below
// nfc_stable_below skips all three passes.
std::u32string to_nfc(std::u32string_view text)
{
    if (std::all_of(text.begin(), text.end(), [](char32_t c) { return c < ud::nfc_stable_below; })) {
        return std::u32string(text);
    }
    std::u32string decomposed;
    decomposed.reserve(text.size() + 8);
    for (char32_t c : text) {
        decompose(c, decomposed);
    }
    // Canonical ordering: each run of non-starters sorted by combining class, stably.
    for (std::size_t i = 0; i < decomposed.size();) {
        if (combining_class(decomposed[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < decomposed.size() && combining_class(decomposed[end]) != 0) {
            ++end;
        }
        // Stability matters because marks of equal class must keep their order. In "a", U+0301
        // (class 230), U+0323 (class 220) the marks swap, so U+0323 then composes with "a" to
        // U+1EA1 and U+0301 stays behind it.
        std::stable_sort(decomposed.begin() + static_cast<std::ptrdiff_t>(i),
            decomposed.begin() + static_cast<std::ptrdiff_t>(end),
            [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
        i = end;
    }
    // Canonical composition: a character combines with the last starter unless a character
    // between them has class 0 or a class at least its own (it is blocked).
    std::u32string out;
    out.reserve(decomposed.size());
    std::size_t starter = std::u32string::npos;
    std::uint8_t last_class = 0;
    for (char32_t c : decomposed) {
        std::uint8_t const cc = combining_class(c);
        if (starter != std::u32string::npos) {
            // Adjacent means that nothing was kept after the starter; marks already merged into it
            // do not count. last_class is therefore consulted only when a kept character lies
            // between.
            bool const adjacent = out.size() - 1 == starter;
            if (adjacent || (last_class != 0 && last_class < cc)) {
                if (char32_t composite = compose(out[starter], c)) {
                    out[starter] = composite;
                    // The merged character is not appended and last_class stays as it was, so it
                    // cannot block the characters after it.
                    continue;
                }
            }
        }
        // A class 0 character that did not compose becomes the new starter. Marks before the first
        // starter are simply copied.
        if (cc == 0) {
            starter = out.size();
        }
        last_class = cc;
        out.push_back(c);
    }
    return out;
}

// Builds the whole normalized string to compare, so it costs as much as to_nfc.
bool is_nfc(std::u32string_view text)
{
    return to_nfc(text) == text;
}

}
