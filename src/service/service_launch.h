#pragma once

#include "service/service_process.h"
#include "util/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// What an app asks to run: the service's name, its arguments (with "{port}" placeholders) and the
// path its health check asks for.
struct ServiceLaunch {
    std::string id;
    std::vector<std::string> args;
    std::string health { "/" };
};

inline constexpr std::string_view service_changed_message = "扩展启动参数未确认或已变化，请重新安装确认";
inline constexpr std::string_view service_missing_exe_message = "扩展 exe 不存在，请重新安装";

// 1 to 32 characters: a lower-case ASCII letter, then lower-case letters, digits, "-" or "_".
bool is_service_id(std::string_view);

// The `id` argument alone (for stop, status and forget); `EINVAL` with the user's message.
Result<std::string> read_service_id(Json const& args);

// `id`, `args`, `health` in that order (install); `EINVAL` with the user's message.
Result<ServiceLaunch> read_service_launch(Json const& args);

// `id`, `exe`, `args`, `health` in that order (start).
Result<std::pair<ServiceLaunch, std::string>> read_service_start(Json const& args);

// Every "{port}" in every argument replaced by the port in decimal.
std::vector<std::string> substitute_port(std::vector<std::string> const& args, std::uint16_t port);

// The approval stored for a confirmed service: SHA-256 (hex) over the executable's path, the
// arguments, the health path and the SHA-256 of the executable's content, each field
// length-prefixed so no two different requests share an encoding. Binding the content means a
// program replaced after the user confirmed it no longer matches.
std::string service_approval_hash(std::string_view exe_path, std::vector<std::string> const& args,
    std::string_view health, std::string_view content_digest);

// The SHA-256 (hex) of the program at `path` as `load_program` reads it.
Result<std::string> executable_digest(std::string const& path);

// The check before every start: the program, read once (`load_program`), matches the stored
// approval of the path, arguments, health path and content. Gives the copy to start, so the bytes
// checked are the bytes run on every attempt. `EPERM` "扩展启动参数未确认或已变化，请重新安装确认".
Result<ProgramImage> load_approved_program(
    std::optional<std::string> const& stored_hash, std::string const& exe_path, ServiceLaunch const& launch);

// The pieces of a "https://svc.localhost/<id>/rest?query" address: the service id and the tail
// that follows the id (path rest plus "?" and the query when there is one). None for other hosts
// or without a first path segment.
struct ServiceRoute {
    std::string id;
    std::string tail;
};
std::optional<ServiceRoute> service_route_of(std::string_view url);

}
