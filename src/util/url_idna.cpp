// Domain to ASCII: UTS #46 processing through libidn2 with the URL rules' options
// (non-transitional, CheckHyphens off, no DNS length limits).
//
// libidn2 always checks hyphens and rejects empty labels inside a whole-domain call, so the
// domain is taken label by label: plain ASCII labels only need lower-casing, and a non-ASCII
// label that libidn2 refuses for its hyphens alone is retried with letters around it, which are
// then removed from the Punycode result.

#include "util/url_internal.h"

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

// A label refused only for hyphens: "aaa" in front keeps positions 3-4 clear of "--" and an "a"
// at the end keeps the last character from being a hyphen. The ASCII letters change neither the
// mapping of the other code points nor their Punycode deltas, so they come off cleanly.
std::optional<std::string> label_ignoring_hyphens(std::string_view label)
{
    int rc = 0;
    auto wrapped = idn2_label("aaa" + std::string(label) + "a", rc);
    if (!wrapped || wrapped->find('.') != std::string::npos) {
        return std::nullopt;
    }
    std::u32string points;
    if (starts_with_ace(*wrapped)) {
        auto decoded = punycode_decode(std::string_view(*wrapped).substr(4));
        if (!decoded) {
            return std::nullopt;
        }
        points = std::move(*decoded);
    } else {
        points.assign(wrapped->begin(), wrapped->end());
    }
    if (points.size() < 4 || points.compare(0, 3, U"aaa") != 0 || points.back() != U'a') {
        return std::nullopt;
    }
    points = points.substr(3, points.size() - 4);
    bool ascii = true;
    for (char32_t c : points) {
        ascii = ascii && c < 0x80;
    }
    std::string out;
    if (ascii) {
        out.assign(points.begin(), points.end());
        // Without hyphen checks UTS #46 still refuses a label that would read as an A-label.
        return starts_with_ace(out) ? std::nullopt : std::optional(out);
    }
    if (points.size() >= 4 && points.compare(0, 4, U"xn--") == 0) {
        return std::nullopt;
    }
    auto encoded = punycode_encode(points);
    if (!encoded) {
        return std::nullopt;
    }
    return "xn--" + *encoded;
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
    if ((rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND) && !is_ascii(label)) {
        return label_ignoring_hyphens(input);
    }
    return std::nullopt;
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
