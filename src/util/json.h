#pragma once

#include "util/error.h"

#include <string>
#include <string_view>

namespace nimbrel {

// `Json` (nlohmann::json over std::map) keeps object keys in ascending byte order by construction,
// which is the order every record the shell assembles must be written in.

enum class DuplicateKeys { reject, allow };

// Parses one JSON text. Trailing content, invalid UTF-8 and (unless allowed) a key present twice
// in one object are errors (`EINVAL`, message from the parser).
Result<Json> parse_json(std::string_view text, DuplicateKeys = DuplicateKeys::reject);

// Compact text (no blanks), keys in byte order, UTF-8 kept as is; invalid UTF-8 inside strings is
// replaced by U+FFFD rather than failing.
std::string to_compact(Json const&);

}
