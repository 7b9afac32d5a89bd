/*
 * Finds headers for requests and answers with one shared, case-insensitive linear search.
 */
#include "media/media_message.h"

#include "util/text.h"

namespace nimbrel {

namespace {

std::optional<std::string_view> find_header(
    std::vector<std::pair<std::string, std::string>> const& headers, std::string_view name)
{
    auto wanted = lower_ascii(name);
    for (auto const& [key, value] : headers) {
        if (lower_ascii(key) == wanted) {
            // The view points into the message's own header list, so it must not outlive that list
            // or a change to it.
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

}

std::optional<std::string_view> MediaRequest::header(std::string_view name) const
{
    return find_header(headers, name);
}

std::optional<std::string_view> MediaResponse::header(std::string_view name) const
{
    return find_header(headers, name);
}

}
