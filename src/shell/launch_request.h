#pragma once

#include "util/error.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// What a launcher or a second start asks of the shell: show the panel, or open (or bring
// forward) an installed app.
struct LaunchRequest {
    enum class Kind { panel, open_app };
    Kind kind { Kind::panel };
    // For open_app: an app id (checked for its form).
    std::string app_id;

    bool operator==(LaunchRequest const&) const = default;
};

// The request on the launch channel: one line, "panel\n" or "open " + app id + "\n".
std::string encode_launch_request(LaunchRequest const&);

// The one request a line holds. Anything else (another word, an app id of another form, a second
// line, a missing end of line, a line past the longest request) is EINVAL: the channel does
// nothing for it.
Result<LaunchRequest> parse_launch_request(std::string_view text);

// The channel's whole answer to one line: a request of the right form goes to `accept` and is
// answered "ok"; anything else is answered "refused" and goes nowhere.
std::string answer_launch_line(std::string const& line, std::function<void(LaunchRequest)> const& accept);

// The longest request line, with its end of line: a reader stops there.
inline constexpr std::size_t max_launch_request_bytes = 32;

// The answers on the channel, one line each.
inline constexpr std::string_view launch_answer_ok = "ok\n";
inline constexpr std::string_view launch_answer_refused = "refused\n";

// Where the running shell listens: in the per-user runtime directory, under a name taken from the
// configuration directory, so that every shell with its own configuration (a test's, another
// user's home) has a channel of its own. None without an absolute runtime directory, or when the
// path would not fit a Unix socket address.
std::optional<std::filesystem::path> launch_socket_path(
    std::optional<std::string> const& runtime_dir, std::filesystem::path const& config_dir);

}
