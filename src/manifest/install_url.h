#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nimbrel {

// Turns what the user typed into the panel into the absolute http(s) URL to discover an app from.
// A text without "://" is taken as an https address. The error is the message the panel shows.
std::expected<std::string, std::string> normalize_install_url(std::string_view typed);

}
