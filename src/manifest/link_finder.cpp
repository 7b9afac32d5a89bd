#include "manifest/link_finder.h"

#include "util/text.h"

namespace nimbrel {

namespace {

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool has_manifest_rel(std::string_view lowered_tag)
{
    return lowered_tag.find("rel=\"manifest\"") != std::string_view::npos
        || lowered_tag.find("rel='manifest'") != std::string_view::npos
        || lowered_tag.find("rel=manifest") != std::string_view::npos;
}

// The value of the first `href=` in the tag, or none when the tag has no usable one. `tag` keeps
// the page's letter case; `lowered` is the same text lowered for the name match.
std::optional<std::string> href_value(std::string_view tag, std::string_view lowered)
{
    auto name = lowered.find("href=");
    if (name == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t pos = name + 5;
    while (pos < tag.size() && is_ascii_space(tag[pos])) {
        ++pos;
    }
    if (pos < tag.size() && (tag[pos] == '"' || tag[pos] == '\'')) {
        char quote = tag[pos];
        auto close = tag.find(quote, pos + 1);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        return std::string(tag.substr(pos + 1, close - pos - 1));
    }
    std::size_t end = pos;
    while (end < tag.size() && !is_ascii_space(tag[end]) && tag[end] != '>') {
        ++end;
    }
    return std::string(tag.substr(pos, end - pos));
}

}

std::optional<std::string> find_manifest_href(std::string_view page)
{
    std::string lowered = lower_ascii(page);
    std::size_t search = 0;
    while (search < page.size()) {
        auto start = lowered.find("<link", search);
        if (start == std::string::npos) {
            return std::nullopt;
        }
        auto close = lowered.find('>', start);
        // The tag runs to its ">" inclusive, or to the end of the text.
        std::size_t end = close == std::string::npos ? page.size() : close + 1;
        std::string_view tag = page.substr(start, end - start);
        std::string_view lowered_tag = std::string_view(lowered).substr(start, end - start);
        if (has_manifest_rel(lowered_tag)) {
            if (auto href = href_value(tag, lowered_tag)) {
                return href;
            }
        }
        search = end;
    }
    return std::nullopt;
}

}
