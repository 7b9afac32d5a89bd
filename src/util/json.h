#pragma once

#include "util/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel {

// `Json` (nlohmann::json over std::map) keeps object keys in ascending byte order by construction,
// which is the order every record the shell assembles must be written in.

enum class DuplicateKeys { reject, allow };

// Parses one JSON text. Trailing content, invalid UTF-8 and (unless allowed) a key present twice
// in one object are errors (`EINVAL`, message from the parser).
Result<Json> parse_json(std::string_view text, DuplicateKeys = DuplicateKeys::reject);

// Accepts and refuses exactly what `parse_json` does (duplicate keys refused), and also refuses
// arrays and objects nested deeper than `max_depth`. String values of `long_string` bytes or more
// are taken out of the text by a bulk scan before the parser sees the rest: the parser reads
// character by character, too slow for the tens of megabytes a file call carries. Failure messages
// are shorter than `parse_json`'s.
Result<Json> parse_json_bulk(std::string_view text, std::size_t max_depth, std::size_t long_string = 256);

// Compact text (no blanks), keys in byte order, UTF-8 kept as is; invalid UTF-8 inside strings is
// replaced by U+FFFD rather than failing.
std::string to_compact(Json const&);

// Appends `to_compact`'s text with what a script needs on top: "</" written "<\\/", U+2028 and
// U+2029 as escapes, so page data cannot end a script early. Runs of plain text are copied in bulk.
void append_script_json(std::string& out, Json const&);

// The same text as a string of its own.
std::string script_json(Json const&);

}
