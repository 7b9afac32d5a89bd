/*
 * Parses JSON through an event-driven builder that can refuse duplicate keys, and writes values
 * back as compact text.
 */
#include "util/json.h"

#include "util/json_builder.h"

namespace nimbrel {

using json_detail::StrictBuilder;

Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates)
{
    StrictBuilder builder(duplicates);
    bool ok = false;
    try {
        // The final true makes the parser refuse anything after the first value.
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (std::exception const& e) {
        return Error::invalid(e.what());
    }
    if (!ok) {
        // The builder's own message is preferred; the general text covers a failure it did not
        // describe.
        return Error::invalid(builder.failure().empty() ? "malformed JSON" : builder.failure());
    }
    return builder.take();
}

std::string to_compact(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}
