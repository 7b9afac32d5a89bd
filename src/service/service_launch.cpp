/*
 * Turns the JSON arguments of a service request into checked launch data, ties a program to the
 * approval stored for it, and splits service addresses. The readers stop at the first bad field,
 * and read_service_id goes first because it is where args is checked to be an object. The approval
 * is computed over the arguments with "{port}" still in them, so substitute_port belongs after
 * that check, once a port is chosen.
 */
#include "service/service_launch.h"

#include "url/url.h"
#include "util/hash.h"

namespace nimbrel {

namespace {

Error missing(std::string_view name)
{
    return Error::invalid("缺少参数: " + std::string(name));
}

Result<std::vector<std::string>> read_args(Json const& args)
{
    auto found = args.find("args");
    if (found == args.end() || !found->is_array()) {
        return Error::invalid("args 必须是字符串数组");
    }
    std::vector<std::string> list;
    for (auto const& item : *found) {
        if (!item.is_string()) {
            return Error::invalid("args 必须是字符串数组");
        }
        list.push_back(item.get<std::string>());
    }
    if (list.empty()) {
        return Error::invalid("args 不能为空");
    }
    // The port reaches the service only through its arguments, so a list without the placeholder
    // could not tell the program where to listen. One placeholder anywhere is enough, even inside
    // a longer argument such as "--listen={port}".
    bool has_port = false;
    for (auto const& item : list) {
        has_port = has_port || item.find("{port}") != std::string::npos;
    }
    if (!has_port) {
        return Error::invalid("args 必须包含 {port} 占位符");
    }
    return list;
}

Result<std::string> read_health(Json const& args)
{
    auto found = args.find("health");
    // An absent or non-string value falls back to "/" without an error; only a string that lacks
    // the leading slash, the empty one included, is refused.
    if (found == args.end() || !found->is_string()) {
        return std::string("/");
    }
    auto health = found->get<std::string>();
    if (!health.starts_with('/')) {
        return Error::invalid("health 必须以 / 开头");
    }
    return health;
}

// The length prefix keeps field borders apart: "ab", "c" becomes "2:ab1:c", while "a", "bc"
// becomes "1:a2:bc".
void append_field(std::string& out, std::string_view field)
{
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

}

bool is_service_id(std::string_view id)
{
    if (id.empty() || id.size() > 32 || id[0] < 'a' || id[0] > 'z') {
        return false;
    }
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

Result<std::string> read_service_id(Json const& args)
{
    auto found = args.is_object() ? args.find("id") : args.end();
    if (!args.is_object() || found == args.end() || !found->is_string()) {
        return missing("id");
    }
    auto id = found->get<std::string>();
    if (!is_service_id(id)) {
        return Error::invalid("id 须为 1-32 位小写字母/数字/-/_，且以字母开头");
    }
    return id;
}

Result<ServiceLaunch> read_service_launch(Json const& args)
{
    ServiceLaunch launch;
    launch.id = TRY(read_service_id(args));
    launch.args = TRY(read_args(args));
    launch.health = TRY(read_health(args));
    return launch;
}

Result<std::pair<ServiceLaunch, std::string>> read_service_start(Json const& args)
{
    ServiceLaunch launch;
    launch.id = TRY(read_service_id(args));
    auto exe = args.find("exe");
    if (exe == args.end() || !exe->is_string()) {
        return missing("exe");
    }
    launch.args = TRY(read_args(args));
    launch.health = TRY(read_health(args));
    return std::pair { std::move(launch), exe->get<std::string>() };
}

std::vector<std::string> substitute_port(std::vector<std::string> const& args, std::uint16_t port)
{
    std::string port_text = std::to_string(port);
    std::vector<std::string> out;
    for (auto arg : args) {
        // The search resumes behind the inserted digits, and 6 is the length of "{port}". With
        // port 8080, "-p={port}" is replaced at 3 and searched again from 7.
        for (auto at = arg.find("{port}"); at != std::string::npos; at = arg.find("{port}", at + port_text.size())) {
            arg.replace(at, 6, port_text);
        }
        out.push_back(std::move(arg));
    }
    return out;
}

std::string service_approval_hash(std::string_view exe_path, std::vector<std::string> const& args,
    std::string_view health, std::string_view content_digest)
{
    std::string encoded = "nimbrel-service-approval/1;";
    append_field(encoded, exe_path);
    // The count fixes where the arguments stop, so a health path cannot pass for one more
    // argument.
    append_field(encoded, std::to_string(args.size()));
    for (auto const& arg : args) {
        append_field(encoded, arg);
    }
    append_field(encoded, health);
    append_field(encoded, content_digest);
    return sha256_hex(encoded);
}

Result<std::string> executable_digest(std::string const& path)
{
    auto image = TRY(load_program(path));
    return image.digest();
}

Result<ProgramImage> load_approved_program(
    std::optional<std::string> const& stored_hash, std::string const& exe_path, ServiceLaunch const& launch)
{
    auto image = TRY(load_program(exe_path));
    // No stored approval and a differing one give the same error. The program is read before this
    // test, so a missing file reports its own error first.
    if (!stored_hash || *stored_hash != service_approval_hash(exe_path, launch.args, launch.health, image.digest())) {
        return Error { ErrorCode::eperm, std::string(service_changed_message), {}, {} };
    }
    return image;
}

std::optional<ServiceRoute> service_route_of(std::string_view text)
{
    auto url = Url::parse(text);
    if (!url || url->hostname() != "svc.localhost") {
        return std::nullopt;
    }
    auto path = url->pathname();
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    path.remove_prefix(1);
    auto slash = path.find('/');
    auto id = path.substr(0, slash);
    if (id.empty()) {
        return std::nullopt;
    }
    // For "/notes/api?x=1" the id is "notes" and the tail "/api?x=1"; with no second slash the
    // tail is just the query.
    std::string tail = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash));
    tail += url->search();
    return ServiceRoute { std::string(id), std::move(tail) };
}

}
