/*
 * Converts launch requests to and from their one-line text, answers a received line and derives
 * the path of the socket that carries it. answer_launch_line runs each line through
 * parse_launch_request and hands on only what parses.
 */
#include "shell/launch_request.h"

#include "util/hash.h"
#include "util/ids.h"

namespace nimbrel {

namespace {

// A Unix socket address holds 108 bytes, the last for the terminating NUL.
constexpr std::size_t max_socket_path_bytes = 107;

}

std::string encode_launch_request(LaunchRequest const& request)
{
    if (request.kind == LaunchRequest::Kind::open_app) {
        return "open " + request.app_id + "\n";
    }
    return "panel\n";
}

Result<LaunchRequest> parse_launch_request(std::string_view text)
{
    if (text.size() > max_launch_request_bytes || !text.ends_with('\n')) {
        return Error::invalid("请求格式无效");
    }
    // The check above guarantees a final newline, so the length is at least 1 and the subtraction
    // cannot wrap on empty text.
    std::string_view const line = text.substr(0, text.size() - 1);
    if (line == "panel") {
        return LaunchRequest { LaunchRequest::Kind::panel, {} };
    }
    constexpr std::string_view open = "open ";
    if (line.starts_with(open) && is_app_id(line.substr(open.size()))) {
        return LaunchRequest { LaunchRequest::Kind::open_app, std::string(line.substr(open.size())) };
    }
    return Error::invalid("请求格式无效");
}

std::string answer_launch_line(std::string const& line, std::function<void(LaunchRequest)> const& accept)
{
    auto request = parse_launch_request(line);
    if (!request) {
        return std::string(launch_answer_refused);
    }
    // "ok" follows once `accept` returns. Shell's `accept` only posts a task, so the answer means
    // queued, not opened.
    accept(std::move(*request));
    return std::string(launch_answer_ok);
}

std::optional<std::filesystem::path> launch_socket_path(
    std::optional<std::string> const& runtime_dir, std::filesystem::path const& config_dir)
{
    if (!runtime_dir || !std::filesystem::path(*runtime_dir).is_absolute()) {
        return std::nullopt;
    }
    // Spellings of one directory must give one key: "/home/u/cfg/" and "/home/u/./cfg" both become
    // "/home/u/cfg". This is textual only; symbolic links are not followed.
    auto normal = config_dir.lexically_normal();
    if (!normal.has_filename()) {
        normal = normal.parent_path();
    }
    std::string const key = sha256_hex(normal.string()).substr(0, 16);
    // The file name takes 8 + 16 + 5 = 29 bytes, so with a separator a runtime directory of up to
    // 77 bytes fits.
    auto path = std::filesystem::path(*runtime_dir) / ("nimbrel-" + key + ".sock");
    if (path.native().size() > max_socket_path_bytes) {
        return std::nullopt;
    }
    return path;
}

}
