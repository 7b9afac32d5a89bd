// Domain to ASCII: UTS #46 processing through libidn2 with the URL rules' options
// (non-transitional, CheckHyphens off, no DNS length limits).
//
// libidn2 always checks hyphens and DNS lengths, so the domain is taken label by label: plain
// ASCII labels only need lower-casing, a non-ASCII label that libidn2 refuses for its hyphens
// alone is retried with letters around it (removed again afterwards), and one refused for its
// length is mapped in pieces and encoded here.

#include "url/url_internal.h"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <functional>

namespace nimbrel::url_detail {

namespace {

constexpr int idn2_flags = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_ALLOW_UNASSIGNED;

// Longest label (in bytes) handed to the IDNA library; Punycode work grows with the square of a
// label's length, and nothing near this size can be a real host name.
constexpr std::size_t max_label_bytes = 255;

bool is_ascii(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

bool starts_with_ace(std::string_view label)
{
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-'
        && label[3] == '-';
}

// libidn2's mapping data predates UTS #46 mapping U+1E9E LATIN CAPITAL LETTER SHARP S to U+00DF
// (it still gives "ss"); map it first so that the non-transitional result keeps the sharp s.
std::string with_current_mappings(std::string_view label)
{
    std::string out;
    out.reserve(label.size());
    for (std::size_t i = 0; i < label.size();) {
        if (label.substr(i, 3) == "\xE1\xBA\x9E") {
            out += "\xC3\x9F";
            i += 3;
        } else {
            out.push_back(label[i++]);
        }
    }
    return out;
}

std::optional<std::string> idn2_label(std::string const& label, int& rc)
{
    char* output = nullptr;
    rc = idn2_to_ascii_8z(label.c_str(), &output, idn2_flags);
    if (rc != IDN2_OK) {
        return std::nullopt;
    }
    std::string out(output);
    idn2_free(output);
    return out;
}

// The code points of one libidn2 result label (an A-label is decoded).
std::optional<std::u32string> result_points(std::string const& ascii)
{
    if (ascii.find('.') != std::string::npos) {
        return std::nullopt;
    }
    if (starts_with_ace(ascii)) {
        return punycode_decode(std::string_view(ascii).substr(4));
    }
    return std::u32string(ascii.begin(), ascii.end());
}

// The ASCII form of mapped code points; none when they read as an A-label, which UTS #46
// refuses even without hyphen checks.
std::optional<std::string> encode_label(std::u32string const& points)
{
    if (points.size() >= 4 && points.compare(0, 4, U"xn--") == 0) {
        return std::nullopt;
    }
    bool ascii = true;
    for (char32_t c : points) {
        ascii = ascii && c < 0x80;
    }
    if (ascii) {
        return std::string(points.begin(), points.end());
    }
    auto encoded = punycode_encode(points);
    if (!encoded) {
        return std::nullopt;
    }
    return "xn--" + *encoded;
}

// A label refused only for hyphens: "aaa" in front keeps positions 3-4 clear of "--" and an "a"
// at the end keeps the last character from being a hyphen. The ASCII letters change neither the
// mapping of the other code points nor their Punycode deltas, so they come off cleanly.
std::optional<std::u32string> points_ignoring_hyphens(std::string_view label)
{
    int rc = 0;
    auto wrapped = idn2_label("aaa" + std::string(label) + "a", rc);
    auto points = wrapped ? result_points(*wrapped) : std::nullopt;
    if (!points || points->size() < 4 || points->compare(0, 3, U"aaa") != 0 || points->back() != U'a') {
        return std::nullopt;
    }
    return points->substr(3, points->size() - 4);
}

std::optional<std::u32string> mapped_points(std::string const& label)
{
    int rc = 0;
    if (auto out = idn2_label(label, rc)) {
        return result_points(*out);
    }
    if (rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND) {
        return points_ignoring_hyphens(label);
    }
    return std::nullopt;
}

// A label whose A-label exceeds libidn2's 63-byte DNS limit (which the URL rules do not apply):
// mapped in pieces cut between two ASCII letters, where neither normalisation nor the contextual
// rules join neighbours, then encoded here. A right-to-left label holds no ASCII letters, so it
// is never cut.
std::optional<std::u32string> mapped_points_in_pieces(std::string_view label)
{
    constexpr std::size_t piece_bytes = 16;
    std::u32string points;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= label.size(); ++i) {
        bool const last = i == label.size();
        bool const cut = !last && i - start >= piece_bytes && is_ascii_alpha(static_cast<unsigned char>(label[i - 1]))
            && is_ascii_alpha(static_cast<unsigned char>(label[i]));
        if (!last && !cut) {
            continue;
        }
        auto piece = mapped_points(std::string(label.substr(start, i - start)));
        if (!piece) {
            return std::nullopt;
        }
        points += *piece;
        start = i;
    }
    return points;
}

// Pages ask for the same few hosts again and again, and a libidn2 call costs far more than the
// rest of a parse: remember recent non-ASCII labels, per thread, in a small direct-mapped table.
class LabelCache {
public:
    std::optional<std::string> const* find(std::string_view label) const
    {
        auto const& slot = m_slots[index(label)];
        return slot.used && slot.label == label ? &slot.ascii : nullptr;
    }
    void store(std::string_view label, std::optional<std::string> const& ascii)
    {
        auto& slot = m_slots[index(label)];
        slot.used = true;
        slot.label.assign(label);
        slot.ascii = ascii;
    }

private:
    static std::size_t index(std::string_view label) { return std::hash<std::string_view> {}(label) % slot_count; }

    static constexpr std::size_t slot_count = 256;
    struct Slot {
        bool used { false };
        std::string label;
        std::optional<std::string> ascii;
    };
    std::array<Slot, slot_count> m_slots;
};

std::optional<std::string> uncached_label_to_ascii(std::string_view label);

std::optional<std::string> label_to_ascii(std::string_view label)
{
    if (label.empty()) {
        return std::string();
    }
    if (is_ascii(label) && !starts_with_ace(label)) {
        return lower(label);
    }
    if (label.size() > max_label_bytes) {
        return std::nullopt;
    }
    thread_local LabelCache cache;
    if (auto const* known = cache.find(label)) {
        return *known;
    }
    auto ascii = uncached_label_to_ascii(label);
    cache.store(label, ascii);
    return ascii;
}

std::optional<std::string> uncached_label_to_ascii(std::string_view label)
{
    int rc = 0;
    std::string input = is_ascii(label) ? lower(label) : with_current_mappings(label);
    if (auto out = idn2_label(input, rc)) {
        return out;
    }
    if (is_ascii(label)) {
        return std::nullopt; // an A-label libidn2 refused
    }
    bool const hyphens = rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND;
    bool const length = rc == IDN2_PUNYCODE_BIG_OUTPUT || rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN;
    std::optional<std::u32string> points;
    if (hyphens) {
        points = points_ignoring_hyphens(input);
    }
    if (!points && (hyphens || length)) {
        points = mapped_points_in_pieces(input); // libidn2 may report hyphens before length
    }
    if (!points) {
        return std::nullopt;
    }
    return encode_label(*points);
}

// Length of a label separator at `pos`: '.', or U+3002, U+FF0E, U+FF61 (which map to '.').
std::size_t separator_at(std::string_view text, std::size_t pos)
{
    if (text[pos] == '.') {
        return 1;
    }
    std::string_view rest = text.substr(pos);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
        return 3;
    }
    return 0;
}

}

std::optional<std::string> domain_to_ascii(std::string_view domain)
{
    std::string out;
    out.reserve(domain.size() + 8);
    if (is_ascii(domain)) {
        out = lower(domain);
    } else {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= domain.size();) {
            std::size_t separator = i < domain.size() ? separator_at(domain, i) : 1;
            if (separator == 0) {
                ++i;
                continue;
            }
            auto label = label_to_ascii(domain.substr(start, i - start));
            if (!label) {
                return std::nullopt;
            }
            out += *label;
            if (i < domain.size()) {
                out.push_back('.');
            }
            i += separator;
            start = i;
        }
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

}
