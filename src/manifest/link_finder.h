#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The href of the page's first `<link rel="manifest">` that carries one, as written (letter case
// kept, not resolved). A plain text scan, not an HTML parse: tag and attribute names and the word
// "manifest" match case-insensitively, the rel value must be exactly "manifest" (quoted either
// way or bare), attributes may come in any order.
std::optional<std::string> find_manifest_href(std::string_view page);

}
