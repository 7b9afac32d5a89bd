// Domain to ASCII: UTS #46 processing with the URL rules' options (CheckHyphens=false,
// CheckBidi=true, CheckJoiners=true, UseSTD3ASCIIRules=false, Transitional_Processing=false,
// VerifyDnsLength=false, IgnoreInvalidPunycode=false) over the generated Unicode tables: map,
// normalise to NFC, split into labels, decode A-labels, check each label, encode.

#include "url/url_internal.h"
#include "url/url_unicode.h"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

namespace nimbrel::url_detail {

namespace {

namespace ud = unicode_data;
using ud::BidiClass;
using ud::IdnaStatus;
using ud::JoiningType;

// Longest label (in code points) that goes through Punycode; Punycode work grows with the square
// of a label's length, and nothing near this size can be a real host name.
constexpr std::size_t max_label_points = 255;

bool starts_with_ace(std::u32string_view label)
{
    return label.starts_with(U"xn--");
}

bool is_ascii(std::u32string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

// Decodes well-formed UTF-8 (the host parser has checked it).
std::u32string decode_utf8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

// The mapping step: mapped code points replaced, ignored ones removed, the rest kept (a
// disallowed one fails the label's check later, after normalisation).
std::u32string map_domain(std::u32string_view domain)
{
    std::u32string out;
    out.reserve(domain.size());
    for (char32_t c : domain) {
        if (c >= 'A' && c <= 'Z') {
            out.push_back(c + 0x20);
            continue;
        }
        if (c < 0x80) {
            out.push_back(c);
            continue;
        }
        auto const entry = idna_entry(c);
        switch (entry.status) {
        case IdnaStatus::mapped:
            out += entry.mapping;
            break;
        case IdnaStatus::ignored:
            break;
        default:
            out.push_back(c);
            break;
        }
    }
    return out;
}

// CheckJoiners: ZERO WIDTH NON-JOINER and ZERO WIDTH JOINER only after a virama, or (the
// non-joiner) between joining letters across transparent ones.
bool joiners_allowed(std::u32string_view label)
{
    constexpr std::uint8_t virama = 9;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != 0x200C && label[i] != 0x200D) {
            continue;
        }
        if (i > 0 && combining_class(label[i - 1]) == virama) {
            continue;
        }
        if (label[i] == 0x200D) {
            return false;
        }
        std::size_t before = i;
        while (before > 0 && joining_type(label[before - 1]) == JoiningType::T) {
            --before;
        }
        auto const left = before > 0 ? joining_type(label[before - 1]) : JoiningType::U;
        std::size_t after = i + 1;
        while (after < label.size() && joining_type(label[after]) == JoiningType::T) {
            ++after;
        }
        auto const right = after < label.size() ? joining_type(label[after]) : JoiningType::U;
        if ((left != JoiningType::L && left != JoiningType::D)
            || (right != JoiningType::R && right != JoiningType::D)) {
            return false;
        }
    }
    return true;
}

// The six conditions of the bidi rule for one label of a bidi domain name.
bool bidi_rule_holds(std::u32string_view label)
{
    if (label.empty()) {
        return true;
    }
    auto const first = bidi_class(label.front());
    bool const rtl = first == BidiClass::R || first == BidiClass::AL;
    if (!rtl && first != BidiClass::L) {
        return false;
    }
    bool has_en = false, has_an = false;
    BidiClass last = first;
    for (char32_t c : label) {
        auto const bc = bidi_class(c);
        switch (bc) {
        case BidiClass::R:
        case BidiClass::AL:
        case BidiClass::AN:
            if (!rtl) {
                return false;
            }
            break;
        case BidiClass::L:
            if (rtl) {
                return false;
            }
            break;
        case BidiClass::EN:
        case BidiClass::ES:
        case BidiClass::CS:
        case BidiClass::ET:
        case BidiClass::ON:
        case BidiClass::BN:
        case BidiClass::NSM:
            break;
        case BidiClass::other:
            return false;
        }
        has_en = has_en || bc == BidiClass::EN;
        has_an = has_an || bc == BidiClass::AN;
        if (bc != BidiClass::NSM) {
            last = bc;
        }
    }
    if (rtl) {
        return !(has_en && has_an)
            && (last == BidiClass::R || last == BidiClass::AL || last == BidiClass::EN || last == BidiClass::AN);
    }
    return last == BidiClass::L || last == BidiClass::EN;
}

bool is_rtl_point(char32_t c)
{
    if (c < 0x80) {
        return false;
    }
    auto const bc = bidi_class(c);
    return bc == BidiClass::R || bc == BidiClass::AL || bc == BidiClass::AN;
}

// The validity criteria (besides joiners and bidi); `decoded` for a label that came from Punycode,
// which also has to be in NFC and free of full stops.
bool label_valid(std::u32string_view label, bool decoded)
{
    if (label.empty()) {
        return true;
    }
    if (starts_with_ace(label) || is_mark(label.front())) {
        return false;
    }
    if (decoded && (label.find(U'.') != std::u32string_view::npos || !is_nfc(label))) {
        return false;
    }
    for (char32_t c : label) {
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') {
                return false;
            }
            continue;
        }
        auto const status = idna_entry(c).status;
        if (status != IdnaStatus::valid && status != IdnaStatus::deviation) {
            return false;
        }
    }
    return joiners_allowed(label);
}

std::optional<std::string> uncached_domain_to_ascii(std::string_view domain)
{
    std::u32string const mapped = to_nfc(map_domain(decode_utf8(domain)));
    std::vector<std::u32string> labels;
    bool bidi_domain = false;
    for (std::size_t start = 0;;) {
        std::size_t const dot = mapped.find(U'.', start);
        std::u32string_view label(mapped.data() + start, (dot == std::u32string::npos ? mapped.size() : dot) - start);
        if (starts_with_ace(label)) {
            if (!is_ascii(label) || label.size() > max_label_points) {
                return std::nullopt;
            }
            auto decoded = punycode_decode(std::string(label.begin() + 4, label.end()));
            if (!decoded || decoded->empty() || is_ascii(*decoded) || !label_valid(*decoded, true)) {
                return std::nullopt;
            }
            labels.push_back(std::move(*decoded));
        } else {
            if (!label_valid(label, false)) {
                return std::nullopt;
            }
            labels.emplace_back(label);
        }
        bidi_domain = bidi_domain || std::any_of(labels.back().begin(), labels.back().end(), is_rtl_point);
        if (dot == std::u32string::npos) {
            break;
        }
        start = dot + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto const& label = labels[i];
        if (bidi_domain && !bidi_rule_holds(label)) {
            return std::nullopt;
        }
        if (i > 0) {
            out.push_back('.');
        }
        if (is_ascii(label)) {
            out.append(label.begin(), label.end());
            continue;
        }
        if (label.size() > max_label_points) {
            return std::nullopt;
        }
        auto encoded = punycode_encode(label);
        if (!encoded) {
            return std::nullopt;
        }
        out += "xn--";
        out += *encoded;
    }
    return out;
}

// Pages ask for the same few hosts again and again: remember recent internationalised domains,
// per thread, in a small direct-mapped table.
class DomainCache {
public:
    std::optional<std::string> const* find(std::string_view domain) const
    {
        auto const& slot = m_slots[index(domain)];
        return slot.used && slot.domain == domain ? &slot.ascii : nullptr;
    }
    void store(std::string_view domain, std::optional<std::string> const& ascii)
    {
        auto& slot = m_slots[index(domain)];
        slot.used = true;
        slot.domain.assign(domain);
        slot.ascii = ascii;
    }

private:
    static std::size_t index(std::string_view domain) { return std::hash<std::string_view> {}(domain) % slot_count; }

    static constexpr std::size_t slot_count = 256;
    struct Slot {
        bool used { false };
        std::string domain;
        std::optional<std::string> ascii;
    };
    std::array<Slot, slot_count> m_slots;
};

}

std::optional<std::string> domain_to_ascii(std::string_view domain)
{
    std::optional<std::string> out;
    // The URL rules take an ASCII domain as it is, lower-cased, without checking its A-labels.
    if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.emplace(domain);
        for (char& c : *out) {
            c = ascii_lower(c);
        }
    } else {
        constexpr std::size_t max_cached_bytes = 1024;
        thread_local DomainCache cache;
        if (auto const* known = cache.find(domain)) {
            out = *known;
        } else {
            out = uncached_domain_to_ascii(domain);
            if (domain.size() <= max_cached_bytes) {
                cache.store(domain, out);
            }
        }
    }
    if (!out || out->empty()) {
        return std::nullopt;
    }
    return out;
}

}
