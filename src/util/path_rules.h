#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nimbrel {

// The rules every path from a page, a manifest or the panel passes before it touches the disk.
// They never look at the disk; a refusal is the user-facing message (callers report it as
// EINVAL). The rules are the product's on every platform, so they follow Windows semantics:
// both slashes separate, colons open streams, trailing dots and blanks vanish, DOS device names
// are reserved.
using RuleResult = std::expected<std::string, std::string>;

// A relative path inside a grant, normalised to segments joined by single '/'.
RuleResult normalize_rel_path(std::string_view text);

// A shared-directory name: trimmed, 1-48 bytes of ASCII letters, digits, '-' and '_'.
RuleResult validate_dir_name(std::string_view text);

// Whether the name is a DOS device name (con, prn, aux, nul, com1-9, lpt1-9), ignoring trailing
// dots and blanks, any extension and ASCII case.
bool is_reserved_name(std::string_view text);

}
